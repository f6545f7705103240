// The device list from BlueZ over the D-Bus system bus (libdbus-1).
#include <dbus/dbus.h>

#include <pugixml.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "core/Limits.h"
#include "devices/Bluetooth.h"

namespace tavrel {

namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapterPath = "/org/bluez/hci0";
constexpr int kCallTimeoutMs = limits::kBluezCallTimeoutMs;

struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

// A private connection to the system bus, closed when it goes out of scope.
// Private: a shared one would outlive us and would end the program when
// the bus goes away.
class SystemBus {
public:
    SystemBus() {
        static std::once_flag threads;
        std::call_once(threads, [] { dbus_threads_init_default(); });
        // The address is read at every connect (libdbus itself reads it once per process).
        const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        const std::string address = env && *env ? env : "unix:path=/var/run/dbus/system_bus_socket";
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_connection_open_private(address.c_str(), &error);
        if (connection_ && !dbus_bus_register(connection_, &error)) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
            connection_ = nullptr;
        }
        if (!connection_) {
            const std::string text = dbus_error_is_set(&error) ? error.message : "unknown error";
            dbus_error_free(&error);
            throw EDBusError("Could not connect to the system bus: " + text);
        }
        dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    }
    ~SystemBus() {
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
    }
    SystemBus(const SystemBus&) = delete;
    SystemBus& operator=(const SystemBus&) = delete;

    // The reply of a method call, or null on any failure (no service, no
    // object, an error reply, no answer in time).
    MessagePtr Call(DBusMessage* request) {
        MessagePtr owned(request);
        if (!request) return nullptr;
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, request, kCallTimeoutMs, &error);
        dbus_error_free(&error);
        return MessagePtr(reply);
    }

private:
    DBusConnection* connection_ = nullptr;
};

std::optional<std::string> IntrospectAdapter(SystemBus& bus) {
    MessagePtr reply = bus.Call(dbus_message_new_method_call(kBluez, kAdapterPath,
                                                             "org.freedesktop.DBus.Introspectable", "Introspect"));
    if (!reply) return std::nullopt;
    DBusMessageIter it;
    if (!dbus_message_iter_init(reply.get(), &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING)
        return std::nullopt;
    const char* xml = nullptr;
    dbus_message_iter_get_basic(&it, &xml);
    return std::string(xml ? xml : "");
}

// Reads one property of a device into whichever holder matches its type:
// a non-empty string, a uint32 or a boolean; anything else leaves it empty.
struct PropertyTargets {
    TNullableString* text = nullptr;
    TNullableLongWord* number = nullptr;
    TNullableBoolean* flag = nullptr;
};

void ReadDeviceProperty(SystemBus& bus, const std::string& path, const char* name, PropertyTargets into) {
    DBusMessage* request = dbus_message_new_method_call(kBluez, path.c_str(), "org.freedesktop.DBus.Properties", "Get");
    if (!request) return;
    const char* iface = "org.bluez.Device1";
    dbus_message_append_args(request, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    MessagePtr reply = bus.Call(request);
    if (!reply) return;
    DBusMessageIter it, variant;
    if (!dbus_message_iter_init(reply.get(), &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) return;
    dbus_message_iter_recurse(&it, &variant);
    switch (dbus_message_iter_get_arg_type(&variant)) {
        case DBUS_TYPE_STRING: {
            const char* s = nullptr;
            dbus_message_iter_get_basic(&variant, &s);
            if (into.text && s && *s) *into.text = TNullableString(s);
            break;
        }
        case DBUS_TYPE_UINT32: {
            dbus_uint32_t v = 0;
            dbus_message_iter_get_basic(&variant, &v);
            if (into.number) *into.number = TNullableLongWord(v);
            break;
        }
        case DBUS_TYPE_BOOLEAN: {
            dbus_bool_t v = FALSE;
            dbus_message_iter_get_basic(&variant, &v);
            if (into.flag) *into.flag = TNullableBoolean(v != FALSE);
            break;
        }
        default:
            break;
    }
}

}  // namespace

Json TBTDeviceManager::GetDevicesJSON() {
    Json devices = Json::array();
    SystemBus bus;
    const std::optional<std::string> xml = IntrospectAdapter(bus);
    if (!xml) return devices;
    pugi::xml_document doc;
    if (!doc.load_string(xml->c_str())) return devices;
    for (const pugi::xml_node& node : doc.document_element().children()) {
        const pugi::xml_attribute first = node.first_attribute();
        if (std::string_view(node.name()) != "node" || !first || std::string_view(first.name()) != "name") continue;
        const std::string path = std::string(kAdapterPath) + "/" + first.value();
        TBTDeviceInfo info;
        ReadDeviceProperty(bus, path, "Address", {.text = &info.Address});
        ReadDeviceProperty(bus, path, "Name", {.text = &info.Name});
        ReadDeviceProperty(bus, path, "Class", {.number = &info.Class});
        ReadDeviceProperty(bus, path, "Connected", {.flag = &info.Connected});
        devices.push_back(info.ToJSON());
    }
    return devices;
}

}  // namespace tavrel
