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
#include "tests/fuzz/fuzz_target.h"

namespace {

std::vector<std::string> TargetNames() {
    std::vector<std::string> names;
    for (const zeqfuzz::Target& t : zeqfuzz::Targets()) names.push_back(t.name);
    return names;
}

class FuzzCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzCorpus, ReplaysEveryInput) {
    const zeqfuzz::Target* target = zeqfuzz::FindTarget(GetParam());
    ASSERT_NE(target, nullptr);
    const std::filesystem::path folder = zeqtest::SourcePath("tests/fuzz/corpus/" + GetParam());
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(folder))
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "a target without a corpus: " << folder;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::vector<uint8_t> data = zeqtest::ReadBytes(file.string());
        EXPECT_EQ(target->entry(data.data(), data.size()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(TargetNames()),
                         [](const auto& info) { return info.param; });

// A corpus folder that no target reads would never be replayed.
TEST(FuzzCorpusFolders, EachBelongsToATarget) {
    for (const auto& entry :
         std::filesystem::directory_iterator(zeqtest::SourcePath("tests/fuzz/corpus")))
        if (entry.is_directory()) {
            EXPECT_NE(zeqfuzz::FindTarget(entry.path().filename().string()), nullptr)
                << entry.path();
        }
}

}  // namespace
