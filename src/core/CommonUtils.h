// Small routines shared by every part of the service.  Free functions without
// state; texts are UTF-8 byte strings, byte arrays are std::string.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/Exceptions.h"
#include "core/JsonText.h"
#include "core/KivFileStream.h"

namespace tavrel {

TAVREL_DECLARE_EXCEPTION(EURIError, Exception);

// --- Text (a blank is the space character only) ----------------------------
std::string TrimLeadingBlanks(const std::string& text);
std::string TrimTrailingBlanks(const std::string& text);
std::string TrimBlanks(const std::string& text);
// Without the characters up to and including the space (controls too) at both ends.
std::string TrimControl(const std::string& s);

// Base64 with padding.  The decoder skips characters outside the alphabet
// and stops at the first "="; valid, when given, tells whether anything but
// white space was skipped.
std::string Base64EncodeText(const std::string& text);
std::string Base64DecodeText(const std::string& text, bool* valid = nullptr);
// Before / after the first separator; the whole text when it does not occur.
std::string TextBefore(const std::string& text, const std::string& separator);
std::string TextAfter(const std::string& text, const std::string& separator);
// Returns the first field; text keeps what follows the separator (empty when
// the separator does not occur).
std::string SplitFirst(std::string& text, const std::string& separator);
// SplitFirst with both the field and the rest trimmed of blanks.
std::string SplitFirstTrimmed(std::string& text, const std::string& separator);
// Decimal digits only, value 0 to 255.
bool IsByteNumber(const std::string& text);
// Four byte numbers joined by "."; blanks around a field are allowed.
bool IsIPv4Address(const std::string& text);
// Contains six pairs of upper-case hexadecimal digits joined by ":".
bool IsMacAddress(const std::string& text);
// A text beginning with "/" as it is; else the path part of the URL (without
// query and fragment).  Throws EURIError for a text that is not a URL.
std::string GetURLPath(const std::string& text);
std::string BoolToText(bool value);
std::string SpacesToUnderscores(const std::string& text);
// Delimited text read leniently: commas and blanks (codes up to 32) separate
// items, double quotes group ("" inside quotes is one quote); an empty item
// between two commas is kept.
std::vector<std::string> SplitCommaText(const std::string& text);
// Whether the bytes are UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF), and the text with every byte that starts no valid sequence
// replaced by U+FFFD.
bool IsValidUtf8(std::string_view bytes);
std::string ToValidUtf8(std::string_view bytes);
// Device bytes as text: valid UTF-8 sequences unchanged, every other byte read
// as Latin-1 (so a page never gets an invalid text and no byte is lost).
std::string Latin1FallbackUtf8(std::string_view bytes);
// How many bytes at the end begin a UTF-8 sequence that is not complete yet
// (0 to 3): a reader keeps them until the rest arrives.
size_t IncompleteUtf8Tail(std::string_view bytes);

// --- Bytes and streams -----------------------------------------------------
// 8 bytes, least significant first.
std::string Int64ToBytesLE(int64_t value);
// The four bytes, least significant first; 0 when there are not exactly 4.
int32_t BytesToInt32LE(std::string_view bytes);
// Up to count bytes from the stream's position (fewer at its end).
std::string ReadBytes(TStream& stream, int64_t count);
// BytesToInt32LE of the next 4 bytes: 0 when fewer are left.
int32_t ReadInt32LE(TStream& stream);
// The whole stream from position 0.
std::string StreamToBytes(TStream& stream);
// prefix ("tmp" when empty) + 32 upper-case hexadecimal digits of a new random GUID.
std::string MakeUniqueName(const std::string& prefix = "tmp");

// --- Program and machine ---------------------------------------------------
// a.b.c.d of the build's version.
std::string GetAppVersion();
// a.b
std::string GetAppShortVersion();
// {"version": GetAppVersion(), "os": "Linux", "arch": <built-for architecture, "arm" on 32-bit ARM>}
Json GetOSInfoJSON();
// "Stacktrace:\n\n", then for an exception its class and message lines and
// the frames captured where it was made (ours only), one per line.
std::string FormatExceptionReport(const std::exception* e);
// The file's lines (LF, CR LF or CR); a missing file is first created empty.
// Throws Exception when the file cannot be created or read.
std::vector<std::string> LoadLinesFromFile(const std::string& path);

}  // namespace tavrel
