/*
 * Answers GSM commands from the phone's public fields, which a test fills beforehand and reads
 * afterwards. Command splits off the command word, applies the silent and garbage knobs, then
 * builds the whole answer as one string and updates the stores on the way. Sending takes two
 * calls: Command keeps the "+CMGS" line and raises the prompt, and Entered joins it with the
 * message text and decides the outcome. The selected memory and format carry over from one command
 * to the next.
 */
#include "tests/modemsim/gsm_phone.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace modemsim {

namespace {

std::string Line(const std::string& text) { return "\r\n" + text + "\r\n"; }
const std::string kOk = Line("OK");

std::string Upper(const std::string& s) {
    std::string u = s;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// Fields after '=', split at commas outside double quotes, quotes removed.
std::vector<std::string> Fields(const std::string& args) {
    // The last field is added even when it is empty, so the result holds at least one field and
    // callers may use [0] without a check. "5,\"a,b\"" gives 5 and a,b.
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char c : args) {
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (c == ',' && !quoted) {
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    out.push_back(cur);
    return out;
}

// Text that doesn't begin with a digit gives the default, so "-3" does too; "12x" gives 12.
int Number(const std::string& s, int dflt = -1) {
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return dflt;
    return std::atoi(s.c_str());
}

const char* StatusText(int status) {
    static const char* names[] = {"REC UNREAD", "REC READ", "STO UNSENT", "STO SENT"};
    return status >= 0 && status < 4 ? names[status] : "REC READ";
}

// 4 stands for all states and -1 for an unknown name; the case of the letters doesn't matter.
int StatusOfText(const std::string& s) {
    std::string u = Upper(s);
    if (u == "ALL") return 4;
    for (int i = 0; i < 4; ++i)
        if (u == StatusText(i)) return i;
    return -1;
}

// Octets of the transfer unit: the hex less its service-centre field.
int UnitLength(const std::string& pdu) {
    if (pdu.size() < 2) return 0;
    // The first octet counts the service-centre octets after it. 30 hex digits beginning with 07
    // are 15 octets, less 1 and 7, which leaves 7.
    int sca = static_cast<int>(std::strtol(pdu.substr(0, 2).c_str(), nullptr, 16));
    int n = static_cast<int>(pdu.size() / 2) - 1 - sca;
    return n < 0 ? 0 : n;
}

}  // namespace

bool GsmPhone::Command(const std::string& rest, std::string& out, bool& prompt) {
    prompt = false;
    out.clear();
    const std::string up = Upper(rest);
    if (up.compare(0, 2, "+C") != 0) return false;
    // "+CMGF=?" splits into "+CMGF" and "=?", "+CMGF?" into "+CMGF" and "?". The tail is cut from
    // rest, not from up, so quoted texts keep their case.
    size_t eq = up.find_first_of("=?");
    const std::string word = up.substr(0, eq);
    const std::string tail = eq == std::string::npos ? "" : rest.substr(eq);
    static const char* known[] = {"+CSCA", "+CPIN", "+COPS", "+CPMS", "+CMGF", "+CNMI", "+CMGL",
                                  "+CMGR", "+CMGD", "+CMGS", "+CPBR", "+CPBW", "+CSQ"};
    if (std::none_of(std::begin(known), std::end(known), [&](const char* k) { return word == k; })) return false;
    // The command counts as handled but out stays empty. A command unknown to the phone has
    // already returned false above, even in silence.
    if (silent) return true;
    if (garbage) {
        out = "\x01\xfe+CM?\x7f\xff,,\"\r\x13garbage\x11\x80";
        return true;
    }
    const bool query = tail == "?";
    const bool test = tail == "=?";
    const std::string args = !tail.empty() && tail[0] == '=' ? tail.substr(1) : "";
    // An index counts only within the selected memory: number 1 in "SM" and number 1 in "ME" are
    // different messages.
    auto byIndex = [&](int index) {
        return std::find_if(messages.begin(), messages.end(),
                            [&](const GsmMessage& m) { return m.memory == memory && m.index == index; });
    };

    if (word == "+CSCA") {
        out = query ? Line("+CSCA: \"+420602909909\",145") + kOk : kOk;
    } else if (word == "+CPIN" || word == "+CNMI" || word == "+CSQ") {
        out = kOk;
    } else if (word == "+COPS") {
        out = Line("+COPS: 0,2,\"23003\"") + kOk;
    } else if (word == "+CPMS") {
        // Only the first memory named is looked at. A query has no such name and ends in the error
        // as well.
        std::string m = Upper(Fields(args)[0]);
        if (m != "SM" && m != "ME" && m != "MT") {
            out = Line("+CMS ERROR: 302");
        } else {
            memory = m;
            int used = static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                                      [&](const GsmMessage& g) { return g.memory == m; }));
            out = Line("+CPMS: " + std::to_string(used) + ",30," + std::to_string(used) + ",30") + kOk;
        }
    } else if (word == "+CMGF") {
        // Format 0 is accepted whatever formats says; format 1 needs a '1' in it.
        if (test) out = Line("+CMGF: (" + formats + ")") + kOk;
        else if (query) out = Line("+CMGF: " + std::to_string(format)) + kOk;
        else if (args == "0" || (args == "1" && formats.find('1') != std::string::npos)) {
            format = args[0] - '0';
            out = kOk;
        } else {
            out = Line("ERROR");
        }
    } else if (word == "+CMGL") {
        // PDU format takes a number and text format a name, so "1" lists read messages in the
        // first and is an error in the second. Without an argument both list everything.
        int wanted = format == 0 ? Number(args, 4) : StatusOfText(Fields(args)[0].empty() ? "ALL" : Fields(args)[0]);
        if (wanted < 0 || wanted > 4) {
            out = Line("+CMS ERROR: 302");
            return true;
        }
        int listed = 0;
        for (auto& m : messages) {
            if (m.memory != memory || (wanted != 4 && m.status != wanted)) continue;
            std::string header, body;
            if (format == 0) {
                header = "+CMGL: " + std::to_string(m.index) + "," + std::to_string(m.status) + ",," +
                         std::to_string(UnitLength(m.pdu));
                body = m.pdu;
            } else {
                header = "+CMGL: " + std::to_string(m.index) + ",\"" + StatusText(m.status) + "\",\"" + m.sender +
                         "\",,\"" + m.stamp + "\"";
                body = m.text;
            }
            // With the knob at 2, two messages go out whole and the third is cut. If fewer
            // messages match, the knob stays set for a later listing.
            if (cutListingAfter >= 0 && listed == cutListingAfter) {
                // Cut off: the next header and half of its message, then nothing.
                out += Line(header) + body.substr(0, body.size() / 2);
                cutListingAfter = -1;
                silent = true;
                return true;
            }
            out += Line(header) + body + "\r\n";
            // Changed only after the header is built, so this listing still shows the message as
            // unread and the next one as read.
            if (m.status == 0) m.status = 1;
            ++listed;
        }
        out += kOk;
    } else if (word == "+CMGR") {
        auto it = byIndex(Number(args));
        if (it == messages.end()) {
            out = Line("+CMS ERROR: 321");
        } else if (format == 0) {
            out = Line("+CMGR: " + std::to_string(it->status) + ",," + std::to_string(UnitLength(it->pdu))) +
                  it->pdu + "\r\n" + kOk;
        } else {
            out = Line("+CMGR: \"" + std::string(StatusText(it->status)) + "\",\"" + it->sender + "\",,\"" +
                       it->stamp + "\"") +
                  it->text + "\r\n" + kOk;
        }
        if (it != messages.end() && it->status == 0) it->status = 1;
    } else if (word == "+CMGD") {
        auto it = byIndex(Number(args));
        if (it == messages.end()) {
            out = Line("+CMS ERROR: 321");
        } else {
            // The hook must run before the erase, while the message still exists. It must not add
            // or remove messages itself, since the iterator is used again below.
            if (onDelete) onDelete(*it);
            messages.erase(it);
            out = kOk;
        }
    } else if (word == "+CMGS") {
        // Held for Entered; nothing is added to sent until the message text arrives.
        pendingCommand_ = "AT" + rest;
        out = "\r\n> ";
        prompt = true;
    } else if (word == "+CPBR") {
        if (test) {
            out = Line("+CPBR: (1-250),40,18") + kOk;
            return true;
        }
        auto f = Fields(args);
        int first = Number(f[0]);
        // A single index reads just that entry.
        int last = f.size() > 1 ? Number(f[1]) : first;
        if (first < 1) {
            out = Line("+CME ERROR: 21");
            return true;
        }
        // Sorting a copy leaves book in the order of its writes. Unused indexes give no line, so
        // an empty range answers a bare OK.
        std::vector<GsmBookEntry> sorted = book;
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
        for (const auto& e : sorted)
            if (e.index >= first && e.index <= last)
                out += Line("+CPBR: " + std::to_string(e.index) + ",\"" + e.number + "\"," + std::to_string(e.type) +
                            ",\"" + e.text + "\"");
        out += kOk;
    } else if (word == "+CPBW") {
        auto f = Fields(args);
        int index = Number(f[0]);
        if (index < 1 || index > 250) {
            out = Line("+CME ERROR: 21");
            return true;
        }
        // The old entry goes first, so "=5" alone deletes entry 5 and "=5" with a number replaces
        // it without leaving a duplicate.
        book.erase(std::remove_if(book.begin(), book.end(), [&](const auto& e) { return e.index == index; }),
                   book.end());
        if (f.size() > 1) {
            GsmBookEntry e;
            e.index = index;
            e.number = f[1];
            e.type = f.size() > 2 ? Number(f[2], 129) : 129;
            e.text = f.size() > 3 ? f[3] : "";
            book.push_back(e);
        }
        out = kOk;
    }
    return true;
}

std::string GsmPhone::Entered(const std::string& body) {
    GsmSent s;
    s.command = pendingCommand_;
    s.body = body;
    // The message is still recorded, not marked refused, though no answer comes and the reference
    // stays as it was.
    if (silent) {
        sent.push_back(s);
        return "";
    }
    // With refuseSends at 2, the next two messages are refused and the third is accepted.
    if (refuseSends > 0) {
        --refuseSends;
        s.refused = true;
        sent.push_back(s);
        return Line(refusal);
    }
    sent.push_back(s);
    // Only accepted messages move the reference on; after 255 it returns to 0.
    reference = (reference + 1) % 256;
    return Line("+CMGS: " + std::to_string(reference)) + kOk;
}

}  // namespace modemsim
