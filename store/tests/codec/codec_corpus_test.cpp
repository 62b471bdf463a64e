// Regression over the fuzzing corpus (tests/fuzz/corpus/explode): every file
// is fed to the expander as a stream and to a compress-expand round trip,
// under the sanitizers of the normal test build.  Results must stay within
// the expander's codes; nothing may fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "store/tests/codec/codec_buffers.h"
#include "tests/fixtures/testfix.h"

using namespace codectest;

TEST(DictionaryCodecCorpus, EveryFileExpandsSafelyAndRoundTrips) {
    const std::filesystem::path folder = zeqtest::SourcePath("tests/fuzz/corpus/explode");
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_GT(files.size(), 20u);
    size_t decoded = 0;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        Bytes data = zeqtest::ReadBytes(file.string());
        // The writer stops taking output at 16 MiB (a refusal ends with 4).
        Expanded e = Explode(data, 0, 16u << 20);
        ASSERT_LE(e.result, kExplodeBadData);
        if (e.result == kExplodeOk) ++decoded;
        if (e.result != kExplodeOk && e.result != kExplodeBadData) {
            EXPECT_TRUE(e.data.empty());
        }

        uint16_t mode = data.size() % 2, dictionary = static_cast<uint16_t>(1024u << (data.size() / 2 % 3));
        Expanded back = Explode(Implode(data, mode, dictionary));
        EXPECT_EQ(back.result, kExplodeOk);
        EXPECT_TRUE(back.data == data);
    }
    EXPECT_GT(decoded, 0u);
}
