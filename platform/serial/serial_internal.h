// Backends behind OpenSerialTarget.
#pragma once

#include <memory>
#include <string>

namespace plat {
class SerialLine;
namespace detail {
int OpenTermiosLine(const std::string& path, std::unique_ptr<SerialLine>& line);
int OpenSimLine(const std::string& socketPath, std::unique_ptr<SerialLine>& line);
}  // namespace detail
}  // namespace plat
