// The user's settings: one XML file, one attribute of the root element per key.
// Every routine takes the module's one lock; every change is written through
// to the file before the routine returns.
#pragma once

#include <array>
#include <string>

namespace tavrel {

// "/." + lower-case ShortCompanyName + "/" + lower-case InternalName + "/"
std::string GetConfigSubDir();
// The folder holding the configuration, the site lists and certificate copies.
std::string GetConfigDir();

class TConfigManager {
public:
    // "<internal name>.config"
    static std::string GetConfigFileName();
};

// The seven keys that command-line options may set, in their order.
extern const std::array<const char*, 7> ConfigKeyNames;

// Opens the configuration of the session user (folder made when missing).
// Throws EConfigError when the file exists but is not well-formed XML.
void OpenConfig();
// Opens the configuration at an explicit path (tests, tools).
void OpenConfigAt(const std::string& filePath);
// The file in use (empty before OpenConfig).
std::string ConfigFilePath();

std::string ConfigGetString(const std::string& key, const std::string& def);
int ConfigGetInt(const std::string& key, int def);
bool ConfigGetBool(const std::string& key, bool def);
void ConfigSetString(const std::string& key, const std::string& value);
void ConfigSetBool(const std::string& key, bool value);
void ConfigDeleteValue(const std::string& key);

// "True"/"False" in any case, or a number (true when not zero); else throws.
bool TextToBool(const std::string& text);
// The setting read with TextToBool; a missing or unreadable value gives def
// (a hand-edited file must not stop the service).
bool ConfigReadBool(const std::string& key, bool def);

}  // namespace tavrel
