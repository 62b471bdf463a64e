// Replays the fuzzing corpora (tests/fuzz/corpus/<target>/) through the
// fuzzers' own entry functions under the sanitizers of the normal test
// build: every input found while fuzzing, and every reproducer of a fault
// once mended, stays a regression case.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fixtures/testfix.h"
#include "tests/fuzz/fuzz_entries.h"

namespace {

void Replay(const std::string& target) {
    const zeqfuzz::Target* found = nullptr;
    for (size_t i = 0; i < zeqfuzz::kTargetCount; ++i)
        if (target == zeqfuzz::kTargets[i].name) found = &zeqfuzz::kTargets[i];
    ASSERT_NE(found, nullptr) << target;
    const std::filesystem::path folder = zeqtest::SourcePath("tests/fuzz/corpus/" + target);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << folder;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::vector<uint8_t> data = zeqtest::ReadBytes(file.string());
        EXPECT_EQ(found->entry(data.data(), data.size()), 0);
    }
}

TEST(FuzzCorpus, IniReaderAndProfiles) { Replay("ini"); }
TEST(FuzzCorpus, PostOfficeConfiguration) { Replay("config"); }
TEST(FuzzCorpus, ConsignmentFiles) { Replay("consign"); }
TEST(FuzzCorpus, EncipheredFiles) { Replay("cipher_file"); }
TEST(FuzzCorpus, AddressHeaders) { Replay("rfc822"); }
TEST(FuzzCorpus, PasswordFilesAndBlockTexts) { Replay("network"); }
TEST(FuzzCorpus, StringCipherText) { Replay("strcipher"); }
TEST(FuzzCorpus, DirectoryFiles) { Replay("directory"); }

}  // namespace
