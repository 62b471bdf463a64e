/*
 * Plays the modem's side of a pseudo-terminal for a test. A background thread takes what is
 * written to the slave side, cuts it into command lines, frames and page data, and writes back the
 * scripted answer to each before it looks at the next byte. The accessors hand out copies of the
 * recorded lists, which they share with that thread under one mutex.
 */
#include "tests/modemsim/fax_class2_modem.h"

#include <cctype>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace modemsim {

Class2FaxModem::Class2FaxModem(std::map<std::string, std::vector<std::string>> answers, bool sendXon)
    : sendXon_(sendXon), answers_(std::move(answers)) {
    // When one of these steps fails, slave_ stays empty and no thread starts.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    slave_ = ptsname(master_);
    // Raw mode turns off echo and CR/LF translation. With echo on, the modem's own answers would
    // come back to it as commands.
    termios t{};
    tcgetattr(master_, &t);
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
    thread_ = std::thread([this] { Loop(); });
}

Class2FaxModem::~Class2FaxModem() {
    // The thread sees the flag the next time round its loop, which polls for at most 20 ms. The
    // join comes before the close so that the thread doesn't use a closed descriptor.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) close(master_);
}

std::vector<std::string> Class2FaxModem::commands() {
    std::lock_guard<std::mutex> g(mu_);
    return commands_;
}

std::vector<std::vector<uint8_t>> Class2FaxModem::pages() {
    std::lock_guard<std::mutex> g(mu_);
    return pages_;
}

std::string Class2FaxModem::noise() {
    std::lock_guard<std::mutex> g(mu_);
    return noise_;
}

void Class2FaxModem::Answer(const std::string& command) {
    std::string reply = "\r\nOK\r\n";
    auto it = answers_.find(command);
    if (it != answers_.end() && !it->second.empty()) {
        size_t& n = used_[command];
        // With two answers the uses take index 0, 1, 1 and so on, though the counter keeps
        // growing.
        reply = it->second[n < it->second.size() ? n : it->second.size() - 1];
        n++;
    }
    size_t done = 0;
    while (done < reply.size()) {
        ssize_t w = write(master_, reply.data() + done, reply.size() - done);
        if (w > 0) done += static_cast<size_t>(w);
        else usleep(1000);
    }
    if (command.rfind("AT+FDT", 0) == 0 && reply.find("CONNECT") != std::string::npos) {
        if (sendXon_) {
            const char xon = 0x11;
            (void)!write(master_, &xon, 1);
        }
        std::lock_guard<std::mutex> g(mu_);
        data_ = true;
        pages_.emplace_back();
    }
}

void Class2FaxModem::Loop() {
    std::string line;
    bool dle = false;
    while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        uint8_t buf[4096];
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        for (ssize_t i = 0; i < n; i++) {
            uint8_t b = buf[i];
            if (data_) {
                bool end = false;
                {
                    std::lock_guard<std::mutex> g(mu_);
                    pages_.back().push_back(b);
                    // The byte after a DLE is used up here, so in 10 10 03 the 03 is plain data
                    // and ends nothing.
                    if (dle) {
                        dle = false;
                        end = b == 0x03 || b == ',' || b == '.';
                    } else if (b == 0x10) {
                        dle = true;
                    }
                    if (end) data_ = false;
                }
                if (end) Answer("<DATA>");
                continue;
            }
            if (dle) {
                // A class-1 HDLC frame written after CONNECT ends at DLE ETX.
                dle = false;
                if (b == 0x03) {
                    {
                        std::lock_guard<std::mutex> g(mu_);
                        noise_ += line;
                    }
                    line.clear();
                    Answer("<FRAME>");
                    continue;
                }
                line.push_back(0x10);
            } else if (b == 0x10) {
                dle = true;
                continue;
            }
            if (b == '\r') {
                // "XYZATH" gives the noise "XYZ" and the command "ATH"; a line without "AT" is
                // taken whole as a command.
                size_t at = line.rfind("AT");
                std::string command = at == std::string::npos ? line : line.substr(at);
                {
                    std::lock_guard<std::mutex> g(mu_);
                    if (at != std::string::npos) noise_ += line.substr(0, at);
                    if (!command.empty()) commands_.push_back(command);
                }
                // Answer locks mu_ itself after a CONNECT to AT+FDT, so calling it with the lock
                // held would deadlock.
                if (!command.empty()) Answer(command);
                line.clear();
            } else if (b != '\n') {
                line.push_back(static_cast<char>(std::toupper(b)));
            }
        }
    }
}

}  // namespace modemsim
