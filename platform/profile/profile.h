// Private profile (INI) files with the semantics of the Windows profile
// functions, which the set-up wizard and parts of the gateway use on the same
// files that the store's own reader reads.
//
//   - The file name is a DOS path mapped by dos_path.h, so every component,
//     the file name too, is found without regard to case.  A name without a
//     folder lies in the profile folder (SetProfileFolder; the Windows folder).
//   - "[name]" starts a section; the name is the text between the brackets
//     (to the end of the line when "]" is missing) with blanks removed at both
//     ends.  "key=value" is an entry; blanks around the key and the value are
//     removed; a value enclosed in a pair of equal quotation marks (' or ")
//     loses them.  A line whose first non-blank character is ";" is a comment.
//     A line without "=" is a key without a value.
//   - Sections and keys are compared without regard to ASCII case; only the
//     first section of a name and the first key of a name in it count.
//   - Lists (section names, keys, a section's entries) are NUL-separated and
//     end with an extra NUL.
//   - Writes keep every other line of the file as it was and end lines with
//     CR LF; the file is created when missing and replaced as a whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

// The folder for profile names without a folder part ("" = current folder).
void SetProfileFolder(const std::string& dosFolder);
std::string ProfileFolder();

// The value of key in section, or the default (trailing blanks removed; ""
// for a null default) when the file, the section or the value is missing.
// section null: the list of section names; key null: the list of the
// section's keys.  Returns the count of characters copied without the
// terminating NUL: at most size - 1 for a value, size - 2 for a list cut short.
uint32_t ProfileGetString(const char* section, const char* key, const char* defaultValue,
                          char* out, uint32_t size, std::string_view file);

// The value read as a decimal integer (leading blanks, an optional sign,
// digits up to the first other character; 0 when there are none; held at the
// limits of int32); the default when the key is missing or its value empty.
int32_t ProfileGetInt(const char* section, const char* key, int32_t defaultValue, std::string_view file);

// Sets key = value in section (creating the key, the section and the file as
// needed).  value null deletes the key; key null deletes the whole section.
// false when section is null or the file cannot be written.
bool ProfileWriteString(const char* section, const char* key, const char* value, std::string_view file);

// All "key=value" entries of the section as a list.
uint32_t ProfileGetSection(const char* section, char* out, uint32_t size, std::string_view file);

// Replaces the section's contents by the entries of the list data
// ("k=v\0k=v\0\0"); data null deletes the section.
bool ProfileWriteSection(const char* section, const char* data, std::string_view file);

// The list of the file's section names.
uint32_t ProfileGetSectionNames(char* out, uint32_t size, std::string_view file);

}  // namespace plat
