// Who the desktop user is (also in an administrator copy started through the
// privilege prompt), where its folders are, and a few facts about the machine.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace tavrel {

bool IsFerrowickEdition();
bool IsTavrelEdition();
// Same tests on an explicit product name.
bool NameStartsWith(const std::string& productName, const char* word);

std::string GetUserHomeDir();
std::string GetHomeDirOfUser();
// Home folder of a named user from the user database; "~name" when unknown.
std::string HomeDirFromUserDatabase(const std::string& userName);
// "/usr/local/<internal name>/"
std::string GetInstallDir();
std::vector<std::string> GetLocalIPv4Addresses();
// What "echo WORD" prints in bash, trimmed.  Only fixed words are passed.
std::string ExpandShellWord(const std::string& word);
bool IsRootUser();
std::string GetSessionUserName();
// Runs an absolute program path as administrator through pkexec and waits.
// True only when the copy ran and exited with status 0.
bool RunElevated(const std::string& program, const std::string& parameters);
// The pkexec argument list RunElevated would use (exposed for tests).
std::vector<std::string> BuildElevatedArgs(const std::string& program, const std::string& parameters);
// Splits at blanks; double quotes keep blanks inside one part.
std::vector<std::string> SplitParameters(const std::string& parameters);
void ChownRecursive(const std::string& path, const std::string& owner, bool recursive);
std::string GetHostName();
std::string GetDeviceId();
std::string GetDeviceIdFromFile(const std::string& machineIdPath);

using TSHA256Digest = std::array<uint32_t, 8>;
TSHA256Digest SHA256OfString(const std::string& text);
TSHA256Digest SHA256OfStream(std::istream& stream);
std::string SHA256DigestToHex(const TSHA256Digest& digest);

}  // namespace tavrel
