// What the Internet-mail benchmarks share: the stopwatch, their settings
// from the environment and the real text of their second data set (the
// licences in /usr/share/common-licenses).
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace inetbench {

using Clock = std::chrono::steady_clock;

// The seconds since a.
inline double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// The number an environment variable holds (as atoi reads it), or fallback
// when it is not set.
inline int EnvNumber(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text ? std::atoi(text) : fallback;
}

// n bytes of the licences' text, repeated where they are shorter.
inline std::string RealText(size_t n) {
    std::string all;
    for (auto& e : std::filesystem::directory_iterator("/usr/share/common-licenses")) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        all += s.str();
        if (all.size() >= n) break;
    }
    while (all.size() < n) all += all;
    return all.substr(0, n);
}

}  // namespace inetbench
