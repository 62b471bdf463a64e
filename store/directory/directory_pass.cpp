// Pass-scoped look-ups in the user list and the caches: see directory_pass.h.
#include "store/directory/directory_pass.h"

#include <fcntl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <memory>
#include <algorithm>
#include <cstddef>
#include <vector>

#include "store/config/post_office.h"
#include "store/directory/address_cache.h"
#include "store/directory/directory_io.h"
#include "store/directory/users.h"
#include "store/util/file_util.h"
#include "store/util/text.h"
#include "platform/ascii.h"

using directory_io::HomeFile;
using directory_io::TracedFile;

namespace {

// A whole file read once.  opened false: it could not be opened.
struct Loaded {
    bool opened = false;
    bool readError = false;
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    const char* data() const { return bytes.get(); }
};

Loaded Load(TracedFile& file) {
    Loaded l;
    if (!file.ok()) return l;
    l.opened = true;
    const int64_t size = file.size();
    if (size > 0) {
        l.bytes.reset(new char[static_cast<size_t>(size)]);   // left uninitialised: read over at once
        const long got = file.read(l.bytes.get(), static_cast<size_t>(size));
        if (got < 0)
            l.readError = true;
        else
            l.size = static_cast<size_t>(got);
    }
    return l;
}

// Files are read in pieces of this size through one buffer of the pass, so
// that a pass does not fault in fresh memory for every file it reads.
constexpr size_t kChunk = 64 * 1024;
static_assert(kChunk % 256 == 0, "user records never straddle two pieces");

// Keys of at most 8 characters (user ids), open addressing: the first value
// inserted under a key stays.
class ShortKeyTable {
public:
    static uint64_t Pack(const void* chars, size_t n) {
        uint64_t k = 0;
        std::memcpy(&k, chars, n);
        return k;
    }
    void Reserve(size_t n) {
        size_t capacity = 16;
        while (capacity < 2 * n) capacity *= 2;
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        used_ = 0;
    }
    void Insert(uint64_t key, size_t length, uint32_t value) {
        if (2 * (used_ + 1) > slots_.size()) Grow();
        size_t i = Index(key, length);
        for (; slots_[i].length != kEmpty; i = (i + 1) & mask_)
            if (slots_[i].key == key && slots_[i].length == length) return;
        slots_[i] = {key, value, static_cast<uint8_t>(length)};
        ++used_;
    }
    const uint32_t* Find(uint64_t key, size_t length) const {
        if (slots_.empty()) return nullptr;
        for (size_t i = Index(key, length); slots_[i].length != kEmpty; i = (i + 1) & mask_)
            if (slots_[i].key == key && slots_[i].length == length) return &slots_[i].value;
        return nullptr;
    }

private:
    static constexpr uint8_t kEmpty = 0xFF;
    struct Slot {
        uint64_t key = 0;
        uint32_t value = 0;
        uint8_t length = kEmpty;
    };
    size_t Index(uint64_t key, size_t length) const {
        // Every character reaches the low bits (ids differ in their last characters).
        uint64_t h = key ^ (length * 0x9E3779B97F4A7C15ull);
        h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
        h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
        return static_cast<size_t>(h ^ (h >> 31)) & mask_;
    }
    void Grow() {
        std::vector<Slot> old = std::move(slots_);
        Reserve(old.size());   // twice the slots
        for (const Slot& s : old)
            if (s.length != kEmpty) Insert(s.key, s.length, s.value);
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t used_ = 0;
};

// A set of 8-character ids, each as one number: one word per slot, so that a
// table of 10,000 users stays in the processor's nearer cache.
class IdSet {
public:
    void Reserve(size_t n) {
        size_t capacity = 16;
        while (capacity < n + n / 2) capacity *= 2;
        slots_.assign(capacity, 0);
        mask_ = capacity - 1;
        used_ = 0;
    }
    void Insert(uint64_t id) {
        if (!id) {
            hasZero_ = true;
            return;
        }
        if (4 * (used_ + 1) > 3 * slots_.size()) Grow();
        size_t i = Index(id);
        for (; slots_[i]; i = (i + 1) & mask_)
            if (slots_[i] == id) return;
        slots_[i] = id;
        ++used_;
    }
    // Inserts the ids of a batch, fetching the slots of later ones from
    // memory while the earlier go in.
    void InsertAll(const std::vector<uint32_t>& ids) {
        const size_t n = ids.size();
        constexpr size_t kAhead = 8;
        for (size_t i = 0; i < n; ++i) {
            if (i + kAhead < n && 4 * (used_ + kAhead) <= 3 * slots_.size())
                __builtin_prefetch(&slots_[Index(ids[i + kAhead])], 1);
            Insert(ids[i]);
        }
    }
    bool Has(uint64_t id) const {
        if (!id) return hasZero_;
        if (slots_.empty()) return false;
        for (size_t i = Index(id); slots_[i]; i = (i + 1) & mask_)
            if (slots_[i] == id) return true;
        return false;
    }

private:
    size_t Index(uint64_t h) const {
        h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
        h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
        return static_cast<size_t>(h ^ (h >> 31)) & mask_;
    }
    void Grow() {
        std::vector<uint64_t> old = std::move(slots_);
        Reserve(old.size() * 2);
        for (uint64_t id : old)
            if (id) Insert(id);
    }
    std::vector<uint64_t> slots_;   // 0 empty
    size_t mask_ = 0;
    size_t used_ = 0;
    bool hasZero_ = false;
};

// The id field of a user record as ReadUserRecord unscrambles it, for all
// eight characters at once.  The scramble only swaps characters and XORs
// them with each other and with constants, so for each length it is an
// affine map: output = K ^ (sum over input positions k of input[k] & M[k]),
// the masks found once by running the scramble on zero and on unit inputs.
class IdUnscrambler {
public:
    IdUnscrambler() {
        for (size_t n = 0; n <= 8; ++n) {
            uint8_t zero[9] = {static_cast<uint8_t>(n)};
            ScrambleLpStr(zero);
            constant_[n] = ShortKeyTable::Pack(zero + 1, 8);
            for (size_t k = 0; k < 8; ++k) {
                uint8_t unit[9] = {static_cast<uint8_t>(n)};
                unit[1 + k] = 0xFF;
                ScrambleLpStr(unit);
                mask_[n][k] = ShortKeyTable::Pack(unit + 1, 8) ^ constant_[n];
            }
        }
        // The usual length, 8 (and longer, capped), by a table per input
        // position: a load and an XOR per character.
        for (size_t k = 0; k < 8; ++k)
            for (size_t c = 0; c < 256; ++c)
                eight_[k][c] = ((c * 0x0101010101010101ull) & mask_[8][k]) ^ (k == 0 ? constant_[8] : 0);
    }
    // The 8 id characters of a record (length capped at 8) unscrambled.
    uint64_t operator()(uint8_t length, const uint8_t* id) const {
        if (length >= 8) {
            return eight_[0][id[0]] ^ eight_[1][id[1]] ^ eight_[2][id[2]] ^ eight_[3][id[3]] ^ eight_[4][id[4]] ^
                   eight_[5][id[5]] ^ eight_[6][id[6]] ^ eight_[7][id[7]];
        }
        uint64_t out = constant_[length];
        for (size_t k = 0; k < 8; ++k) out ^= (id[k] * 0x0101010101010101ull) & mask_[length][k];
        return out;
    }

private:
    uint64_t constant_[9];
    uint64_t mask_[9][8];
    uint64_t eight_[8][256];
};

// 'a'..'z' raised in all eight bytes at once; every other byte (those above
// 127 too) kept.
uint64_t UpperAscii8(uint64_t k) {
    constexpr uint64_t ones = 0x0101010101010101ull, high = ones * 0x80;
    const uint64_t low = k & ~high;   // no carry leaves a byte below
    const uint64_t fromA = (low + ones * (0x80 - 'a')) & high;
    const uint64_t pastZ = (low + ones * (0x80 - 'z' - 1)) & high;
    return k - ((fromA & ~pastZ & ~k) >> 2);   // 0x80 >> 2: the 0x20 between the cases
}

uint64_t Load64(const void* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The last r (1..7) bytes of a text of n bytes that ends at end, as a word
// with zeros above them, reading no byte outside the text and the before
// bytes ahead of it.
uint64_t LoadTail(const uint8_t* end, size_t r, size_t n, size_t before) {
    if (n + before >= 8) return Load64(end - 8) >> (8 * (8 - r));
    const uint8_t* p = end - r;
    uint64_t w = 0;
    size_t at = 0;
    if (r & 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        w = v;
        at = 4;
    }
    if (r & 2) {
        uint16_t v;
        std::memcpy(&v, p + at, 2);
        w |= uint64_t{v} << (8 * at);
        at += 2;
    }
    if (r & 1) w |= uint64_t{p[at]} << (8 * at);
    return w;
}

// The name hash: seeded, a round per word of the name with the case bit
// (0x20) of every byte cleared, so that names equal but for the case of
// their letters hash alike (so do a few others, told apart when compared);
// at least two words (a shorter name counts as two, zeros after its text);
// the length folded in at the end.  Names of up to 16 bytes, most names,
// are thus hashed and compared without a loop.
constexpr uint64_t kHashSeed = 0x9E3779B97F4A7C15ull;
uint64_t HashStep(uint64_t h, uint64_t w) {
    h = (h ^ (w & ~0x2020202020202020ull)) * 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 29);
}
uint32_t HashEnd(uint64_t h) {
    h *= 0x94D049BB133111EBull;
    return static_cast<uint32_t>(h ^ (h >> 32));
}
// The low r bytes (0..8) of a word.
constexpr uint64_t LowBytes(size_t r) { return (uint64_t{r < 8} << (8 * (r & 7))) - 1; }
// The bytes of a name's first two words that hold its first n (0..16)
// bytes, by a table (where the table is built).
struct TwoWords {
    uint64_t first, second;
};
struct TwoWordMasks {
    TwoWords of[17];
};
constexpr TwoWordMasks MakeTwoWordMasks() {
    TwoWordMasks m{};
    for (size_t n = 0; n <= 16; ++n) m.of[n] = {LowBytes(n < 8 ? n : 8), LowBytes(n < 8 ? 0 : n - 8)};
    return m;
}
constexpr TwoWordMasks kTwoWordMasks = MakeTwoWordMasks();

// Copies n bytes of text into out, eight at a time, as words with zeros
// after the text up to the next multiple of eight, and at least 16 bytes
// (out holds them); the name hash of the text.  wordsReadable: the 16
// bytes from the text, and its last word, may be read whole (the bytes
// after the text are there); before: bytes ahead of the text that may be
// read.  (Inlined where the name table is built, once for names whose
// words can be read whole and once for the others.)
__attribute__((always_inline)) inline uint32_t NameWords(const uint8_t* text, size_t n, uint8_t* out,
                                                         bool wordsReadable, size_t before) {
    uint64_t w0, w1;
    if (wordsReadable) {
        const TwoWords& keep = kTwoWordMasks.of[n < 16 ? n : 16];
        w0 = Load64(text) & keep.first;
        w1 = Load64(text + 8) & keep.second;
    } else {
        w0 = n >= 8 ? Load64(text) : n ? LoadTail(text + n, n, n, before) : 0;
        w1 = n >= 16 ? Load64(text + 8) : n > 8 ? LoadTail(text + n, n - 8, n, before) : 0;
    }
    std::memcpy(out, &w0, 8);
    std::memcpy(out + 8, &w1, 8);
    uint64_t h = HashStep(HashStep(kHashSeed, w0), w1);
    size_t i = 16;
    for (; i + 8 <= n; i += 8) {
        const uint64_t w = Load64(text + i);
        std::memcpy(out + i, &w, 8);
        h = HashStep(h, w);
    }
    if (i < n) {
        const uint64_t w = wordsReadable ? Load64(text + i) & LowBytes(n - i) : LoadTail(text + n, n - i, n, before);
        std::memcpy(out + i, &w, 8);
        h = HashStep(h, w);
    }
    return HashEnd(h ^ n);
}

// NameWords of the name after a route's last '!' (seldom asked).
__attribute__((noinline)) uint32_t RouteHash(const uint8_t* text, size_t n, uint8_t* out, size_t before) {
    return NameWords(text, n, out, false, before);
}

// A word read where the caller knows the bytes are in mapped memory, though
// not all of them belong to the text (see ScanKey): not checked by the
// address sanitizer.
typedef uint64_t __attribute__((may_alias, aligned(1))) LooseWord;

// Per byte of w: 0x80 where the byte is zero, else 0 (exact for every byte).
uint64_t ZeroBytes(uint64_t w) {
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    return ~(((w & low7) + low7) | w) & ~low7;
}
// 0x80 at the first zero byte of w and maybe at bytes after it (a borrow),
// no other: enough to find the first zero byte, or whether there is one.
uint64_t FirstZeroBytes(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    return (w - ones) & ~w & (ones << 7);
}
// The bytes before the first byte marked 0x80 in marks (8: none marked).
size_t BytesBefore(uint64_t marks) {
    return static_cast<size_t>(__builtin_ctzll(marks | uint64_t{1} << 63)) / 8 + (marks == 0);
}
// The place of the last byte marked 0x80 in marks (marks not 0).
size_t LastMarked(uint64_t marks) { return static_cast<size_t>(63 - __builtin_clzll(marks)) / 8; }

// The word at p (a byte of the text, or its NUL), read whole when it lies
// in p's page (the bytes after the text's NUL are then read too, as strlen
// reads them); else byte by byte up to the NUL, zeros after it.
// The word at p, which lies in mapped memory.
__attribute__((no_sanitize("address"))) inline uint64_t LooseLoad(const uint8_t* p) {
    return *reinterpret_cast<const LooseWord*>(p);
}
#if defined(__SSE2__)
// The 16 bytes at p, which lie in mapped memory.
__attribute__((no_sanitize("address"))) inline __m128i LooseLoad128(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
#endif
__attribute__((no_sanitize("address"))) uint64_t KeyWord(const uint8_t* p) {
    if ((reinterpret_cast<uintptr_t>(p) & 4095) <= 4096 - 8) return LooseLoad(p);
    uint64_t w = 0;
    for (size_t k = 0; k < 8 && p[k]; ++k) w |= uint64_t{p[k]} << (8 * k);
    return w;
}

// The name a look-up key stands for, found in one pass over it: the text up
// to its NUL (at most 255 bytes), or with route the part after its last
// '!'.  n, the hash and the words in out as NameWords gives them.
struct KeyName {
    size_t from = 0;   // bytes of the text before the name
    size_t n = 0;
    uint32_t hash = 0;
};
// (Inlined in each look-up by name.)
__attribute__((always_inline)) inline KeyName ScanKey(const uint8_t* text, bool route, uint8_t* out, size_t before) {
    constexpr uint64_t high = 0x8080808080808080ull, bangs = 0x2121212121212121ull;
    constexpr size_t kMax = 255;
    // The first two words without a loop.  i: the bytes of the text in
    // them (16: it may go on).
    uint64_t w0, w1;
    size_t i;
    size_t lastBang = SIZE_MAX;
#if defined(__SSE2__)
    if ((reinterpret_cast<uintptr_t>(text) & 4095) <= 4096 - 16) {
        // Both in the page of the text's first byte: read at once, the NUL
        // and the '!'s found by compares.
        const __m128i v = LooseLoad128(text);
        const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
        i = zeros ? static_cast<size_t>(__builtin_ctz(zeros)) : 16;
        const TwoWords& keep = kTwoWordMasks.of[i];
        w0 = static_cast<uint64_t>(_mm_cvtsi128_si64(v)) & keep.first;
        w1 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v))) & keep.second;
        if (route) {
            const unsigned b = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('!')))) &
                               ((1u << i) - 1);
            if (b) lastBang = static_cast<size_t>(31 - __builtin_clz(b));
        }
    } else
#endif
    {
        // The second word is read whole when both lie in the page of the
        // text's first byte, else only when the text goes on into it.
        if ((reinterpret_cast<uintptr_t>(text) & 4095) <= 4096 - 16) {
            w0 = LooseLoad(text);
            w1 = LooseLoad(text + 8);
        } else {
            w0 = KeyWord(text);
            w1 = FirstZeroBytes(w0) ? 0 : KeyWord(text + 8);
        }
        const size_t r0 = BytesBefore(FirstZeroBytes(w0));
        const size_t r1 = r0 < 8 ? 0 : BytesBefore(FirstZeroBytes(w1));
        w0 &= LowBytes(r0);
        w1 &= LowBytes(r1);
        i = r0 + r1;
        // (The bytes after the text are zeros, never a '!'.)
        if (route && (FirstZeroBytes(w0 ^ bangs) | FirstZeroBytes(w1 ^ bangs))) {
            const uint64_t b0 = ZeroBytes(w0 ^ bangs), b1 = ZeroBytes(w1 ^ bangs);
            if (b1)
                lastBang = 8 + LastMarked(b1);
            else if (b0)
                lastBang = LastMarked(b0);
        }
    }
    std::memcpy(out, &w0, 8);
    std::memcpy(out + 8, &w1, 8);
    uint64_t h = HashStep(HashStep(kHashSeed, w0), w1);
    if (i == 16) {
        for (;;) {
            uint64_t w = KeyWord(text + i);
            uint64_t ends = FirstZeroBytes(w);
            if (i + 8 > kMax) ends |= high << (8 * (kMax - i));   // byte 255 ends the text
            const size_t r = BytesBefore(ends);
            w &= LowBytes(r);
            if (route) {
                const uint64_t b = ZeroBytes(w ^ bangs);
                if (b) lastBang = i + LastMarked(b);
            }
            if (r) {
                std::memcpy(out + i, &w, 8);
                h = HashStep(h, w);
            }
            i += r;
            if (r < 8) break;
        }
    }
    KeyName k;
    if (lastBang == SIZE_MAX) {
        k.n = i;
        k.hash = HashEnd(h ^ i);
        return k;
    }
    k.from = lastBang + 1;
    k.n = i - k.from;
    k.hash = RouteHash(text + k.from, k.n, out, before + k.from);
    return k;
}

// The 8 characters of k as a number when they are 8 hex digits in either
// case (when UpperAscii8(k) is 8 upper-case hex digits); *lower: whether
// one of them is a lower-case letter.
#if defined(__SSE2__)
bool HexNumber8(uint64_t k, uint32_t* number, bool* lower = nullptr) {
    // Per byte, the 8 in the low half (the high half is zero, neither a
    // digit nor a letter): a digit ('0'-'9') or 'A'-'F' once the case bit
    // is cleared.  The compares are signed: a byte above 127 is neither.
    const __m128i v = _mm_cvtsi64_si128(static_cast<long long>(k));
    const __m128i folded = _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xDF)));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(folded, _mm_set1_epi8('F' + 1)));
    if ((_mm_movemask_epi8(_mm_or_si128(digit, letter)) & 0xFF) != 0xFF) return false;
    // A letter whose case bit is set.
    if (lower) *lower = _mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(folded, v), letter)) != 0;
    // Digits: the low nibble; letters: the low nibble + 9.  The first
    // character is the highest digit: pairs, then pairs of pairs.
    const __m128i nibbles = _mm_add_epi8(_mm_and_si128(v, _mm_set1_epi8(0x0F)), _mm_and_si128(letter, _mm_set1_epi8(9)));
    const __m128i pairs =
        _mm_and_si128(_mm_or_si128(_mm_slli_epi16(nibbles, 4), _mm_srli_epi16(nibbles, 8)), _mm_set1_epi16(0x00FF));
    const __m128i quads = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010100));
    const uint64_t q = static_cast<uint64_t>(_mm_cvtsi128_si64(quads));
    *number = static_cast<uint32_t>(q << 16) | static_cast<uint32_t>(q >> 32);
    return true;
}
#else
bool HexNumber8(uint64_t k, uint32_t* number, bool* lower = nullptr) {
    // Per byte: a digit ('0'-'9') or 'A'-'F' once the case bit is cleared,
    // tested on all eight at once (no digit loses it into 'A'-'F').
    const uint64_t high = 0x8080808080808080ull, ones = 0x0101010101010101ull;
    if (k & high) return false;
    const uint64_t folded = k & ~(ones * 0x20);
    const uint64_t digit = ((k + ones * (0x80 - '0')) & ~(k + ones * (0x80 - '9' - 1))) & high;
    const uint64_t letter = ((folded + ones * (0x80 - 'A')) & ~(folded + ones * (0x80 - 'F' - 1))) & high;
    if ((digit | letter) != high) return false;
    if (lower) *lower = (letter & (k << 2)) != 0;   // the case bit (0x20) of a letter, moved to 0x80
    // Digits: the low nibble; letters: the low nibble + 9.
    uint64_t v = (k & ones * 0x0F) + (letter >> 7) * 9;
    // The first character is the highest digit: bytes in memory order.
    v = ((v << 4) | (v >> 8)) & 0x00FF00FF00FF00FFull;   // pairs: byte 2i = d[2i] << 4 | d[2i+1]
    v = ((v << 8) | (v >> 16)) & 0x0000FFFF0000FFFFull;
    v = ((v << 16) | (v >> 32)) & 0xFFFFFFFFull;
    *number = static_cast<uint32_t>(v);
    return true;
}
#endif

// The user numbers of a user list (ids of 8 hex digits: no other id is ever
// looked up by number): a bitmap over their range when they lie close
// together (as numbers given out in turn do), else a set.  Numbers go
// straight into the bitmap, which begins a little below the first number
// and grows to at most 64 bits per number expected; a number outside that
// turns the whole into a set (or a wider bitmap) when the list is done.
class NumberSet {
public:
    // expected: about how many numbers will be added.
    void Begin(size_t expected) {
        bits_.clear();
        far_.clear();
        started_ = false;
        span_ = 0;
        limitWords_ = std::max<size_t>(expected, 1) + kSlackWords;
    }
    // Adds the numbers that get(k, &number) gives for k below count (where
    // it returns true), the bitmap's place held in locals meanwhile.  (Before
    // the base the difference wraps round to a number beyond the bitmap.)
    template <typename Get>
    void AddEach(size_t count, const Get& get) {
        uint64_t* bits = bits_.data();
        uint64_t base = base_, span = started_ ? span_ : 0;
        for (size_t k = 0; k < count; ++k) {
            uint32_t n;
            if (!get(k, &n)) continue;
            const uint64_t at = static_cast<uint64_t>(n) - base;
            if (at < span) {
                bits[at >> 6] |= uint64_t{1} << (at & 63);
                continue;
            }
            AddBeyond(n);
            bits = bits_.data();
            base = base_;
            span = span_;
        }
    }
    void Finish() {
        if (far_.empty()) return;
        std::vector<uint32_t> all = std::move(far_);
        for (size_t w = 0; w < bits_.size(); ++w)
            for (uint64_t b = bits_[w]; b; b &= b - 1)
                all.push_back(static_cast<uint32_t>(base_ + 64 * w + static_cast<uint64_t>(__builtin_ctzll(b))));
        Build(all);
    }
    bool Has(uint32_t n) const {
        // (Below the base the difference wraps round to a number beyond the bitmap.)
        const uint64_t at = static_cast<uint64_t>(n) - base_;
        if (at < span_) return bits_[at >> 6] >> (at & 63) & 1;
        return bits_.empty() && set_.Has(n);
    }

private:
    static constexpr size_t kSlackWords = 64;   // bits kept below the first number, in words
    __attribute__((noinline)) void AddBeyond(uint32_t n) {
        if (!started_) {
            started_ = true;
            const uint64_t slack = 64 * kSlackWords;
            base_ = static_cast<uint32_t>((n >= slack ? n - slack : 0) & ~uint64_t{63});
        }
        const uint64_t at = static_cast<uint64_t>(n) - base_;
        if (n < base_ || at >= 64 * static_cast<uint64_t>(limitWords_)) {
            far_.push_back(n);
            return;
        }
        size_t words = std::max<size_t>(bits_.size() * 2, kSlackWords + 64);
        words = std::min(std::max<size_t>(words, static_cast<size_t>(at >> 6) + 1), limitWords_);
        bits_.resize(words, 0);
        span_ = 64 * static_cast<uint64_t>(words);
        bits_[at >> 6] |= uint64_t{1} << (at & 63);
    }
    void Build(std::vector<uint32_t>& numbers) {
        bits_.clear();
        span_ = 0;
        if (numbers.empty()) return;
        const auto [lo, hi] = std::minmax_element(numbers.begin(), numbers.end());
        base_ = *lo;
        const uint64_t range = static_cast<uint64_t>(*hi) - *lo + 1;
        if (range <= 64 * static_cast<uint64_t>(numbers.size())) {
            span_ = range;
            bits_.assign(static_cast<size_t>((range + 63) / 64), 0);
            for (const uint32_t n : numbers) bits_[(n - base_) >> 6] |= uint64_t{1} << ((n - base_) & 63);
            return;
        }
        set_.Reserve(numbers.size());
        set_.InsertAll(numbers);
    }
    bool started_ = false;
    uint32_t base_ = 0;
    uint64_t span_ = 0;   // bits in the bitmap from base_
    size_t limitWords_ = 0;
    std::vector<uint64_t> bits_;
    std::vector<uint32_t> far_;   // numbers beyond the bitmap while the list is read
    IdSet set_;
};

// "mzeq.usr": the user numbers and how many whole records the file holds
// before a damaged one.
struct UserList {
    bool exists = false;
    bool opened = false;
    bool damaged = false;   // a short record (or a read error) after `whole` records
    size_t whole = 0;
    NumberSet numbers;      // of the ids (upper-cased) that are 8 hex digits
};

// "mzeq.acc" or "mzeq.ses".
struct AccountList {
    bool opened = false;
    bool headerOk = false;
    size_t whole = 0;   // records read whole
    size_t count = 0;   // records the header announces
    ShortKeyTable first;   // id -> its first record
};

// An index file of a cache, checked as the look-ups check it.
struct CacheIndex {
    bool opened = false;
    bool ok = false;   // header read and length right
    // The entries, read with the header in one block.
    struct Entries {
        std::unique_ptr<char[]> block;
        const CacheIndexEntry* first = nullptr;
        size_t count = 0;
        size_t size() const { return count; }
        const CacheIndexEntry& operator[](size_t i) const { return first[i]; }
        const CacheIndexEntry* begin() const { return first; }
        const CacheIndexEntry* end() const { return first + count; }
    } entries;
};
static_assert(alignof(CacheIndexEntry) == 1, "entries are read in place after the header");

// size: the file's size (-1: not known yet).  Read whole in one read: the
// header's count can announce no file longer than kLongest.
CacheIndex ReadIndex(TracedFile& file, int64_t size = -1) {
    CacheIndex x;
    x.opened = file.ok();
    if (!x.opened) return x;
    if (size < 0) size = file.size();
    constexpr int64_t kLongest = sizeof(CacheIndexHeader) + sizeof(CacheIndexEntry) * int64_t{UINT16_MAX};
    if (size < static_cast<int64_t>(sizeof(CacheIndexHeader)) || size > kLongest) return x;
    std::unique_ptr<char[]> block(new char[static_cast<size_t>(size)]);   // left uninitialised: read over at once
    if (!file.readAll(block.get(), static_cast<size_t>(size))) return x;
    CacheIndexHeader h;
    std::memcpy(&h, block.get(), sizeof h);
    if (static_cast<uint64_t>(size) != sizeof h + sizeof(CacheIndexEntry) * h.Count) return x;
    x.entries.first = reinterpret_cast<const CacheIndexEntry*>(block.get() + sizeof h);
    x.entries.block = std::move(block);
    x.entries.count = h.Count;
    x.ok = true;
    return x;
}

// The entries of a name cache, looked up by name without regard to case.
// Each entry is a small record in one block: the entry that follows it
// under the same name, its user id and, for the first entry of a name, the
// name itself; a table of 32 bits per slot (8 bits of the name's hash and
// the first entry's place) finds the first entry.  A look-up thus touches
// the table, one record and the user list, and the whole index of 10,000
// users stays small.
class NameTable {
public:
    static constexpr uint32_t kNone = UINT32_MAX;
    // Room a name of n bytes takes: whole words, at least two (NameWords writes them).
    static constexpr size_t Padded(size_t n) { return n <= 16 ? 16 : (n + 7) & ~size_t{7}; }

    // At most two slots in five used: a name is then mostly found at its
    // first slot, without a further step that the processor mispredicts.
    void Reserve(size_t entries, size_t bytes) {
        size_t capacity = 16;
        while (capacity < entries * 5 / 2) capacity *= 2;
        slots_.assign(capacity, 0);
        mask_ = capacity - 1;
        Room(bytes);
    }
    // Fetches the first slot of a name (by its hash) from memory, for an Add to come.
    void Prefetch(uint32_t h) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[h & mask_], 1);
    }
    // An entry to add under name (n bytes, padded as NameWords leaves it;
    // h its hash); number and flags: what IdFacts tells of its key.
    struct Pending {
        const uint8_t* name;
        size_t n;
        uint32_t h;
        uint8_t flags;
        uint32_t number;
        const CacheIndexEntry* entry;
    };
    // Adds count entries after those already added, in turn, with the room
    // for all of them made first (the table's state held in locals meanwhile).
    void AddAll(const Pending* p, size_t count) {
        while (5 * (used_ + count) > 2 * slots_.size()) Grow();
        const size_t most = count * (kName + Padded(255));
        if (size_ + most > capacity_) Room(2 * (size_ + most));
        char* const records = records_.get();
        uint32_t* const slots = slots_.data();
        const size_t mask = mask_;
        size_t size = size_, used = used_;
        for (size_t k = 0; k < count; ++k) {
            const Pending& e = p[k];
            const uint32_t at = static_cast<uint32_t>(size);
            char* r = records + at;
            Put32(r + kNext, kNone);
            r[kKeyLength] = static_cast<char>(e.entry->KeyLength);
            std::memcpy(r + kKey, e.entry->Key, 8);
            Put32(r + kNumber, e.number);
            r[kFlags] = static_cast<char>(e.flags);
            r[kNameSize] = 0;
            const uint32_t tag = e.h & kTagBits;
            size_t i = e.h & mask;
            bool known = false;
            for (; slots[i]; i = (i + 1) & mask) {
                if ((slots[i] & kTagBits) != tag) continue;
                const uint32_t head = Head(slots[i]);
                if (!Named(head, e.name, e.n)) continue;
                // A further entry of a known name: linked behind its last one.
                char* first = records + head;
                Put32(records + Get32(first + kLast) + kNext, at);
                Put32(first + kLast, at);
                size += kName;
                known = true;
                break;
            }
            if (known) continue;
            Put32(r + kLast, at);
            r[kNameSize] = static_cast<char>(e.n);
            std::memcpy(r + kName, e.name, 16);
            const size_t padded = Padded(e.n);
            for (size_t w = 16; w < padded; w += 8) std::memcpy(r + kName + w, e.name + w, 8);
            size += kName + padded;
            slots[i] = tag | (at / 8 + 1);
            ++used;
        }
        size_ = size;
        used_ = used;
    }
    // The first entry of name (as for AddAll), or kNone.
    uint32_t Find(const uint8_t* name, size_t n, uint32_t h) const {
        if (slots_.empty()) return kNone;
        const uint32_t tag = h & kTagBits;
        for (size_t i = h & mask_;; i = (i + 1) & mask_) {
            const uint32_t slot = slots_[i];
            if (!slot) return kNone;
            if ((slot & kTagBits) != tag) continue;
            // A name of up to 16 bytes written alike is told at once; any
            // other compared by Named.
            const uint32_t head = Head(slot);
            const char* r = records_.get() + head;
            if (n <= 16 && static_cast<uint8_t>(r[kNameSize]) == n && Load64(r + kName) == Load64(name) &&
                Load64(r + kName + 8) == Load64(name + 8))
                return head;
            if (NamedApart(head, name, n)) return head;
        }
    }
    uint32_t Next(uint32_t entry) const { return Get32(records_.get() + entry + kNext); }
    uint32_t Number(uint32_t entry) const { return Get32(records_.get() + entry + kNumber); }
    uint8_t Flags(uint32_t entry) const { return static_cast<uint8_t>(records_[entry + kFlags]); }
    // The 8 bytes of the entry's key field.
    void Key8(uint32_t entry, uint8_t* out) const { std::memcpy(out, records_.get() + entry + kKey, 8); }
    // The entry's user id as a short string of at most 8 characters (9 bytes).
    void Id(uint32_t entry, uint8_t* id) const {
        const char* r = records_.get() + entry;
        const int length = static_cast<signed char>(r[kKeyLength]);
        const int n = length >= 0 && length <= 8 ? length : 0;
        uint64_t key = Load64(r + kKey);
        if (n < 8) key &= (uint64_t{1} << (8 * n)) - 1;
        id[0] = static_cast<uint8_t>(n);
        std::memcpy(id + 1, &key, 8);
    }
    void Clear() {
        slots_.clear();
        size_ = 0;
        used_ = 0;
    }

private:
    // A record: next entry, last entry of the name (first entries only),
    // key length, key, the user number and flags of the key (IdFacts), name
    // size and name in whole words (first entries only); records begin on
    // whole words.
    enum : size_t { kNext = 0, kLast = 4, kKeyLength = 8, kKey = 9, kNumber = 17, kFlags = 21, kNameSize = 22, kName = 24 };
    // A slot: the top 8 bits of the name's hash, and the first entry's
    // place in words + 1 (0: empty) below them.
    static constexpr uint32_t kTagBits = 0xFF000000u;
    static uint32_t Head(uint32_t slot) { return ((slot & ~kTagBits) - 1) * 8; }
    static uint32_t Get32(const char* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    static void Put32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }
    // Whether the first entry at head has the name without regard to the
    // case of letters (both in whole words, zeros after the text).
    bool Named(uint32_t head, const uint8_t* name, size_t n) const {
        const char* r = records_.get() + head;
        if (static_cast<uint8_t>(r[kNameSize]) != n) return false;
        uint64_t differ = (Load64(r + kName) ^ Load64(name)) | (Load64(r + kName + 8) ^ Load64(name + 8));
        for (size_t i = 16; i < n; i += 8) differ |= Load64(r + kName + i) ^ Load64(name + i);
        return !differ || NamedInOtherCase(r + kName, name, n);
    }
    __attribute__((noinline)) bool NamedApart(uint32_t head, const uint8_t* name, size_t n) const {
        return Named(head, name, n);
    }
    static bool NamedInOtherCase(const char* stored, const uint8_t* name, size_t n) {
        for (size_t i = 0; i < Padded(n); i += 8)
            if (UpperAscii8(Load64(stored + i)) != UpperAscii8(Load64(name + i))) return false;
        return true;
    }
    // At least bytes of room for the records, those there kept.
    void Room(size_t bytes) {
        if (bytes <= capacity_) return;
        std::unique_ptr<char[]> more(new char[bytes]);   // written before it is read
        if (size_) std::memcpy(more.get(), records_.get(), size_);
        records_ = std::move(more);
        capacity_ = bytes;
    }
    // The hash of the name of the first entry at head, as NameWords gave it.
    uint32_t StoredHash(uint32_t head) const {
        const char* r = records_.get() + head;
        const size_t n = static_cast<uint8_t>(r[kNameSize]);
        uint64_t h = kHashSeed;
        for (size_t i = 0; i < Padded(n); i += 8) h = HashStep(h, Load64(r + kName + i));
        return HashEnd(h ^ n);
    }
    void Grow() {
        std::vector<uint32_t> old = std::move(slots_);
        slots_.assign(std::max<size_t>(16, old.size() * 2), 0);
        mask_ = slots_.size() - 1;
        for (uint32_t s : old) {
            if (!s) continue;
            size_t i = StoredHash(Head(s)) & mask_;
            while (slots_[i]) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }
    std::vector<uint32_t> slots_;
    std::unique_ptr<char[]> records_;
    size_t size_ = 0, capacity_ = 0;
    size_t mask_ = 0;
    size_t used_ = 0;
};


void EntryId(const CacheIndexEntry& e, uint8_t* id) {
    std::memset(id, 0, 9);
    const int n = e.KeyLength >= 0 && e.KeyLength <= 8 ? e.KeyLength : 0;
    id[0] = static_cast<uint8_t>(n);
    std::memcpy(id + 1, e.Key, static_cast<size_t>(n));
}

// LpHexToNumber of an id of at most 8 characters, without its copies.
uint32_t IdNumber(const uint8_t* id) {
    uint32_t number = 0;
    for (size_t i = 1; i <= id[0] && id[i]; ++i) {
        if (id[i] == ' ') continue;
        int c = static_cast<signed char>(plat::AsciiUpper(id[i]));
        if (c >= 'A') c -= 7;
        number = number * 16u + static_cast<uint32_t>(c - '0');
    }
    return number;
}

// What FindUserById does with a cache entry's id (as EntryId makes it),
// worked out once when the entry is read: the owner's id is known at once;
// an id beginning with 'S' is looked up among the service accounts; any
// other is, in a network installation, the user number it spells.
// kIdUpper: the usual id, already in upper case.
enum : uint8_t { kIdOwner = 0x01, kIdAccount = 0x02, kIdUpper = 0x04 };
uint8_t IdFacts(const CacheIndexEntry& e, uint32_t* number) {
    *number = 0;
    if (e.KeyLength == 8) {
        // The usual id, eight hex digits: its number at once.
        const uint64_t key = Load64(e.Key);
        if (key == Load64(OwnerId)) return kIdOwner;
        bool lower = false;
        if (HexNumber8(key, number, &lower)) return lower ? 0 : kIdUpper;
    }
    uint8_t id[9];
    EntryId(e, id);
    if (Load64(id + 1) == Load64(OwnerId)) return kIdOwner;
    UpperLpStr(id);
    *number = IdNumber(id);
    return id[1] == 'S' ? kIdAccount : 0;
}

// A cache looked up by user id (LookupX400Cache, LookupAddressCache).
struct IdCache {
    bool loaded = false;
    int state = CACHE_FOUND;   // CACHE_MISSING or CACHE_BAD_FILE when the index is unusable
    ShortKeyTable offsetOf;   // key -> offset of its first entry
    bool dataLoaded = false;
    Loaded data;
};

// A cache searched by name (FindCacheUser) or by whole record (FindX400User):
// the entries in file order up to the first whose record cannot be read.
struct NameCache {
    bool loaded = false;
    int state = CACHE_FOUND;   // CACHE_MISSING or CACHE_BAD_FILE when unusable
    Loaded data;                            // X.400 only: the records compared whole
    bool stopsBad = false;                  // an unreadable entry follows the readable ones
    NameTable byName;                       // MHS and Internet: the readable entries
    // X.400: the readable entries in order; those of one record in file
    // order, the first in the map, each further one through next.
    std::vector<CacheIndexEntry> entries;
    std::unordered_map<std::string_view, size_t> byRecord;   // views into data
    std::vector<size_t> next;                                  // per entry; kNone ends
    static constexpr size_t kNone = SIZE_MAX;
};

struct CacheNames {
    const char* index;
    const char* data;
    size_t recordSize;
};
constexpr CacheNames kX400Files = {"mzeq.x4i", "mzeq.x4a", kX400CacheRecordSize};
constexpr CacheNames kMhsFiles = {"mzeq.xmi", "mzeq.xma", kAddressCacheRecordSize};
constexpr CacheNames kInternetFiles = {"mzeq.xii", "mzeq.xia", kAddressCacheRecordSize};

// An open handle's file is a folder (or cannot be asked), which FileExists does not count.
// *size: the file's size when it is not.
bool IsFolder(TracedFile& file, int64_t* size = nullptr) {
    plat::FileStat st;
    if (plat::StatHandle(file.get(), st) != 0 || st.isFolder) return true;
    if (size) *size = static_cast<int64_t>(st.size);
    return false;
}

bool BothExist(const CacheNames& n) {
    return FileExists(HomeFile(n.index).c_str()) && FileExists(HomeFile(n.data).c_str());
}

}  // namespace

struct DirectoryPass::Files {
    bool homeLooked = false;
    plat::ScopedFile home;   // the mail home folder (O_PATH), or none
    std::optional<UserList> users;
    std::optional<AccountList> accounts, services;
    IdCache idCaches[3];      // X.400, MHS, Internet
    NameCache nameCaches[3];  // X.400 (by record), MHS, Internet (by name)
    std::unique_ptr<char[]> chunk;   // kChunk bytes, shared by the readers of the pass

    // A file of the mail home folder opened for reading, as TracedFile of its
    // path opens it.  The folder's path is mapped once per pass and the file
    // opened in it by its exact name; only a name that is not there that way
    // (another case, a file missing) goes through the whole mapping.
    TracedFile Open(const char* name) {
        const std::string path = HomeFile(name);
        if (!homeLooked) {
            homeLooked = true;
            const std::string folder = GetHomeDir();
            std::string linux;
            if (!folder.empty() && plat::MapPath(folder, linux))
                home.reset(::open(linux.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        if (home.ok()) {
            int fd;
            do {
                fd = ::openat(home.get(), name, O_RDONLY | O_CLOEXEC);
            } while (fd < 0 && errno == EINTR);
            // Handles 0..2 stay free, as the platform's opens keep them.
            if (fd > 2) {
                TraceOpenRecord(fd, path.c_str());
                return TracedFile(fd);
            }
            if (fd >= 0) ::close(fd);
        }
        return TracedFile(path, O_RDONLY);
    }

    char* Chunk() {
        if (!chunk) chunk.reset(new char[kChunk]);
        return chunk.get();
    }

    const UserList& Users() { return users ? *users : ReadUsers(); }
    // As FindUserRecord.
    int NumberAnswer(uint32_t userNumber) {
        if (userNumber == 1) return 0;
        const UserList& u = Users();
        if (!u.exists) return -1;
        if (!u.opened) return -2;
        // The record whose id is the number as FindUserRecord writes it ("%8.8lX").
        if (u.numbers.Has(userNumber)) return 0;
        return u.damaged ? -2 : 1;
    }
    __attribute__((noinline)) const UserList& ReadUsers() {
        users.emplace();
        UserList& u = *users;
        // Opened first: a file opened exists; when it cannot be opened,
        // FileExists tells a missing list from an unreadable one.
        TracedFile file = Open("mzeq.usr");
        u.opened = file.ok();
        int64_t size = -1;
        u.exists = u.opened ? !IsFolder(file, &size) : FileExists(HomeFile("mzeq.usr").c_str()) != 0;
        if (!u.exists) {
            u.opened = false;
            return u;
        }
        if (!u.opened) return u;
        u.numbers.Begin(size > 0 ? static_cast<size_t>(size) / sizeof(UserRecord) : 0);
        static const IdUnscrambler unscramble;
        char* buffer = Chunk();
        // Read up to the size the file had when opened (a last read that
        // finds the end is not needed), or to its end if it is shorter.
        uint64_t left = static_cast<uint64_t>(size);
        for (;;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, left));
            const long got = want ? file.read(buffer, want) : 0;
            if (got < 0) {
                u.damaged = true;
                break;
            }
            left -= static_cast<uint64_t>(got);
            const size_t records = static_cast<size_t>(got) / sizeof(UserRecord);
            u.numbers.AddEach(records, [&](size_t i, uint32_t* number) {
                const auto* r = reinterpret_cast<const uint8_t*>(buffer) + i * sizeof(UserRecord);
                // As ReadUserRecord unscrambles the id field, compared without regard to case.
                return HexNumber8(unscramble(r[offsetof(UserRecord, IdLength)], r + offsetof(UserRecord, Id)), number);
            });
            u.whole += records;
            if (static_cast<size_t>(got) < kChunk || !left) {
                u.damaged = static_cast<size_t>(got) % sizeof(UserRecord) != 0;
                break;
            }
        }
        u.numbers.Finish();
        return u;
    }

    const AccountList& Accounts(bool serviceFile) {
        std::optional<AccountList>& slot = serviceFile ? services : accounts;
        if (slot) return *slot;
        slot.emplace();
        AccountList& a = *slot;
        TracedFile file = Open(serviceFile ? "mzeq.ses" : "mzeq.acc");
        Loaded l = Load(file);
        a.opened = l.opened;
        if (!l.opened || l.readError || l.size < sizeof(AccountFileHeader)) return a;
        AccountFileHeader h;
        std::memcpy(&h, l.data(), sizeof h);
        a.headerOk = h.One == 1 && std::memcmp(h.Version, "2.00", 4) == 0 &&
                     std::memcmp(h.Signature, kAccountSignature, sizeof h.Signature) == 0;
        if (!a.headerOk) return a;
        a.count = h.Count;
        a.whole = std::min<size_t>(a.count, (l.size - sizeof h) / sizeof(AccountRecord));
        a.first.Reserve(a.whole);
        for (size_t i = 0; i < a.whole; ++i) {
            const auto* id = reinterpret_cast<const uint8_t*>(l.data() + sizeof h + i * sizeof(AccountRecord) +
                                                               offsetof(AccountRecord, Id));
            const size_t n = LpLength(id, sizeof(AccountRecord::Id) - 1);
            a.first.Insert(ShortKeyTable::Pack(id + 1, n), n, static_cast<uint32_t>(i));
        }
        return a;
    }

    IdCache& ById(int which, const CacheNames& names, bool checkExistence) {
        IdCache& c = idCaches[which];
        if (c.loaded) return c;
        c.loaded = true;
        if (checkExistence && !BothExist(names)) {
            c.state = CACHE_MISSING;
            return c;
        }
        TracedFile indexFile = Open(names.index);
        CacheIndex x = ReadIndex(indexFile);
        if (!x.opened) {
            c.state = CACHE_MISSING;
            return c;
        }
        if (!x.ok) {
            c.state = CACHE_BAD_FILE;
            return c;
        }
        c.offsetOf.Reserve(x.entries.size());
        for (const CacheIndexEntry& e : x.entries) {
            if (e.KeyLength < 0 || e.KeyLength > 8) continue;   // never names anyone
            const size_t n = static_cast<size_t>(e.KeyLength);
            c.offsetOf.Insert(ShortKeyTable::Pack(e.Key, n), n, e.Offset);
        }
        return c;
    }

    NameCache& ByName(int which, const CacheNames& names, size_t nameOffset, size_t nameField) {
        NameCache& c = nameCaches[which];
        return c.loaded ? c : ReadByName(c, names, nameOffset, nameField);
    }
    __attribute__((noinline)) NameCache& ReadByName(NameCache& c, const CacheNames& names, size_t nameOffset,
                                                    size_t nameField) {
        c.loaded = true;
        // Both files opened are files (as BothExist asks) without looking
        // them up twice; when one cannot be opened, BothExist tells a missing
        // cache from a damaged one.
        TracedFile indexFile = Open(names.index);
        TracedFile dataFile = Open(names.data);
        if (!indexFile.ok() || !dataFile.ok()) {
            c.state = BothExist(names) ? CACHE_BAD_FILE : CACHE_MISSING;
            return c;
        }
        int64_t indexSize = -1, dataSize = -1;
        if (IsFolder(indexFile, &indexSize) || IsFolder(dataFile, &dataSize)) {
            c.state = CACHE_MISSING;
            return c;
        }
        CacheIndex x = ReadIndex(indexFile, indexSize);
        if (!x.ok) {
            c.state = CACHE_BAD_FILE;
            return c;
        }
        // A name cache is read in pieces when its records come in file order
        // (as the administration writes them); otherwise, and for X.400
        // records (compared whole later), the data file is read whole.
        bool inOrder = nameField != 0;
        for (size_t i = 1; inOrder && i < x.entries.size(); ++i)
            inOrder = x.entries[i - 1].Offset <= x.entries[i].Offset;
        RecordSource source(dataFile, dataSize, names.recordSize, inOrder ? Chunk() : nullptr);
        if (!inOrder) {
            c.data = Load(dataFile);
            if (!c.data.opened) {
                c.state = CACHE_BAD_FILE;
                return c;
            }
            source.UseWhole(c.data);
        }
        if (nameField) {
            c.byName.Reserve(x.entries.size(), x.entries.size() * 48);
            // In batches: the names of a batch are hashed and their slots
            // fetched from memory before the first goes in.
            constexpr size_t kBatch = 16;
            // The name field ends on a word of the record (Internet names): its words are read whole.
            const bool wordsInRecord = nameOffset + 1 + NameTable::Padded(nameField) <= names.recordSize;
            uint8_t names[kBatch][NameTable::Padded(255)];
            NameTable::Pending pending[kBatch];
            for (size_t at = 0; at < x.entries.size() && !c.stopsBad;) {
                const size_t end = std::min(x.entries.size(), at + kBatch);
                size_t n = 0;
                for (; at + n < end; ++n) {
                    const CacheIndexEntry& e = x.entries[at + n];
                    const uint8_t* record = source.At(e.Offset);
                    if (!record) {
                        c.stopsBad = true;
                        break;
                    }
                    NameTable::Pending& q = pending[n];
                    q.entry = &e;
                    q.name = names[n];
                    q.n = LpLength(record + nameOffset, nameField);
                    const uint8_t* name = record + nameOffset + 1;
                    q.h = wordsInRecord ? NameWords(name, q.n, names[n], true, 0)
                                        : NameWords(name, q.n, names[n], false, nameOffset + 1);
                    c.byName.Prefetch(q.h);
                    q.flags = IdFacts(e, &q.number);
                }
                c.byName.AddAll(pending, n);
                at += n;
            }
        } else {
            c.entries.reserve(x.entries.size());
            c.next.reserve(x.entries.size());
            c.byRecord.reserve(x.entries.size());
            std::vector<size_t> last;   // per entry that heads a record: the last of it so far
            last.reserve(x.entries.size());
            for (const CacheIndexEntry& e : x.entries) {
                const uint8_t* record = source.At(e.Offset);
                if (!record) {
                    c.stopsBad = true;
                    break;
                }
                const size_t i = c.entries.size();
                c.entries.push_back(e);
                c.next.push_back(NameCache::kNone);
                last.push_back(i);
                const auto r = c.byRecord.emplace(
                    std::string_view(reinterpret_cast<const char*>(record), names.recordSize), i);
                const size_t first = r.first->second;
                if (first != i) {
                    c.next[last[first]] = i;
                    last[first] = i;
                }
            }
        }
        if (source.failed()) {
            // A file that cannot be read answers as one whose first record is unreadable.
            c.entries.clear();
            c.next.clear();
            c.byName.Clear();
            c.byRecord.clear();
            c.stopsBad = true;
        }
        return c;
    }

    // The records of a cache's data file, read whole or in pieces of the
    // pass's buffer in file order.
    class RecordSource {
    public:
        RecordSource(TracedFile& file, int64_t size, size_t recordSize, char* chunk)
            : file_(file), recordSize_(recordSize), chunk_(chunk) {
            if (size < 0) failed_ = true;
            size_ = size > 0 ? static_cast<uint64_t>(size) : 0;
        }
        void UseWhole(const Loaded& l) {
            whole_ = l.data();
            size_ = l.size;
            failed_ = l.readError;
            if (!failed_) Hold(whole_, 0, size_);
        }
        bool failed() const { return failed_; }
        // The record at offset, or null when it is not whole in the file (or
        // the file could not be read).
        const uint8_t* At(uint64_t offset) {
            // Mostly in the bytes held (an offset before them wraps round).
            if (offset - start_ < starts_) return reinterpret_cast<const uint8_t*>(held_ + (offset - start_));
            return Fetch(offset);
        }

    private:
        const uint8_t* Fetch(uint64_t offset) {
            if (failed_ || offset + recordSize_ > size_ || !chunk_) return nullptr;
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, size_ - offset));
            // A record begun in the piece held is moved to the front and the
            // rest read after it; else the file is read from offset.
            size_t kept = 0;
            if (offset >= start_ && offset < start_ + length_) {
                kept = static_cast<size_t>(start_ + length_ - offset);
                std::memmove(chunk_, chunk_ + (offset - start_), kept);
            } else if (offset != start_ + length_ && !file_.seek(static_cast<uint32_t>(offset))) {
                return Fail();
            }
            const long got = file_.read(chunk_ + kept, want - kept);
            if (got != static_cast<long>(want - kept)) return Fail();
            Hold(chunk_, offset, want);
            return reinterpret_cast<const uint8_t*>(chunk_);
        }
        // The bytes from start of the file held at bytes (length of them).
        void Hold(const char* bytes, uint64_t start, uint64_t length) {
            held_ = bytes;
            start_ = start;
            length_ = length;
            starts_ = length >= recordSize_ ? length - recordSize_ + 1 : 0;
        }
        const uint8_t* Fail() {
            failed_ = true;
            starts_ = 0;
            return nullptr;
        }
        TracedFile& file_;
        size_t recordSize_;
        char* chunk_;
        const char* whole_ = nullptr;
        uint64_t size_ = 0;
        // The bytes held: the file from start_ (in pieces, the file position
        // is start_ + length_), and the offsets of the whole records in them.
        const char* held_ = nullptr;
        uint64_t start_ = 0, length_ = 0, starts_ = 0;
        bool failed_ = false;
    };

    // The first candidate whose user exists; CACHE_BAD_FILE when a user file
    // is damaged or an unreadable entry comes before one.
    // (X.400: entries from first through next; names: from the table.)
    int FirstExisting(DirectoryPass& pass, const NameCache& c, size_t first, uint8_t* userId) {
        for (size_t i = first; i != NameCache::kNone; i = c.next[i]) {
            uint8_t id[9];
            EntryId(c.entries[i], id);
            const int r = Candidate(pass, id, userId);
            if (r >= 0) return r;
        }
        return c.stopsBad ? CACHE_BAD_FILE : CACHE_NOT_FOUND;
    }
    // (Inlined in each look-up by name.)
    __attribute__((always_inline)) inline int FirstExistingByName(DirectoryPass& pass, const NameCache& c, uint32_t first,
                                                                  uint8_t* userId) {
        for (uint32_t i = first; i != NameTable::kNone; i = c.byName.Next(i)) {
            const uint8_t facts = c.byName.Flags(i);
            if (facts == kIdUpper && InstallationType == 0) {
                // The usual id, a user number in 8 upper-case hex digits (as below, without the id's copy).
                const int r = NumberAnswer(c.byName.Number(i));
                if (r == 0) {
                    userId[0] = 8;
                    c.byName.Key8(i, userId + 1);
                    return CACHE_FOUND;
                }
                if (r == -2) return CACHE_BAD_FILE;
                continue;
            }
            uint8_t id[9];
            c.byName.Id(i, id);
            if (facts & kIdOwner) {
                std::memcpy(userId, id, 9);
                return CACHE_FOUND;
            }
            if (!(facts & kIdAccount) && InstallationType == 0) {
                // FindUserById of a user number, its parts worked out beforehand.
                const int r = NumberAnswer(c.byName.Number(i));
                if (r == 0) {
                    // Upper-cased as FindUserById does (the bytes after the id are zero).
                    const uint64_t key = Load64(id + 1);
                    const uint64_t upper = facts & kIdUpper ? key : UpperAscii8(key);
                    userId[0] = id[0];
                    std::memcpy(userId + 1, &upper, 8);
                    return CACHE_FOUND;
                }
                if (r == -2) return CACHE_BAD_FILE;
                continue;
            }
            const int r = Candidate(pass, id, userId);
            if (r >= 0) return r;
        }
        return c.stopsBad ? CACHE_BAD_FILE : CACHE_NOT_FOUND;
    }
    // CACHE_FOUND (the id copied), CACHE_BAD_FILE, or -1: try the next.
    static int Candidate(DirectoryPass& pass, uint8_t* id, uint8_t* userId) {
        const int r = pass.FindUserById(id);
        if (r == 0) {
            std::memcpy(userId, id, 9);
            return CACHE_FOUND;
        }
        return r == -2 ? CACHE_BAD_FILE : -1;
    }
};

DirectoryPass::DirectoryPass() : files_(std::make_unique<Files>()) {}
DirectoryPass::~DirectoryPass() = default;

int DirectoryPass::FindUserRecord(uint32_t userNumber) { return files_->NumberAnswer(userNumber); }

int DirectoryPass::FindUserById(uint8_t* id) {
    if (std::memcmp(id + 1, OwnerId, 8) == 0) return 0;
    if (id[0] > 8) return -1;
    UpperLpStr(id);
    auto inAccounts = [&](bool serviceFile) {
        const AccountList& a = files_->Accounts(serviceFile);
        if (!a.opened) return -1;
        if (!a.headerOk) return -2;
        const size_t n = LpLength(id, 8);
        if (a.first.Find(ShortKeyTable::Pack(id + 1, n), n)) return 0;
        return a.whole < a.count ? -2 : -1;
    };
    if (id[1] == 'S') return inAccounts(true);
    if (InstallationType == 0) {
        const int r = FindUserRecord(IdNumber(id));
        return (r == 1 || r == -1) ? -1 : r;
    }
    return inAccounts(false);
}

namespace {

// FindCacheUser of one kind of cache, inlined where it is asked for (a
// delivery pass asks FindUserByMailName for every recipient).
template <bool kInternet>
__attribute__((always_inline)) inline int FindByName(DirectoryPass& pass, DirectoryPass::Files& files, uint8_t* userId,
                                                     const char* key) {
    const auto* text = reinterpret_cast<const uint8_t*>(kInternet ? key + kInternetNameOffset : key);
    if (kInternet && text[0] == '\0') return CACHE_NOT_FOUND;
    // Every name found is then looked up in the user list: it is read first,
    // so that its reading does not push the name table, built after it, out
    // of the processor's cache.
    if (InstallationType == 0) files.Users();
    NameCache& c = files.ByName(kInternet ? 2 : 1, kInternet ? kInternetFiles : kMhsFiles,
                                kInternet ? kInternetNameOffset : 0, kInternet ? kInternetNameField : kMhsNameField);
    if (c.state != CACHE_FOUND) return c.state;
    uint8_t words[NameTable::Padded(255)];
    // An Internet name not in quotes is the part after the last '!' of a
    // route; an Internet key holds its record's head before the name.
    const KeyName name = ScanKey(text, kInternet && text[0] != '"', words, kInternet ? kInternetNameOffset : 0);
    return files.FirstExistingByName(pass, c, c.byName.Find(words, name.n, name.hash), userId);
}

}  // namespace

int DirectoryPass::FindCacheUser(uint8_t* userId, const char* key, int kind) {
    return kind == CACHE_INTERNET ? FindByName<true>(*this, *files_, userId, key)
                                  : FindByName<false>(*this, *files_, userId, key);
}

int DirectoryPass::FindUserByMailName(uint8_t* userId, const char* key) {
    const int r = FindByName<true>(*this, *files_, userId, key);
    if (r != 0) {
        const char* name = key + kInternetNameOffset;
        if (CompareNoCase(name, "POSTMASTER") == 0 || CompareNoCase(name, "ROOT") == 0) {
            userId[0] = 8;
            std::memcpy(userId + 1, OwnerId, 8);
            return 0;
        }
    }
    return r;
}

int DirectoryPass::FindX400User(uint8_t* userId, const uint8_t* x400Address) {
    NameCache& c = files_->ByName(0, kX400Files, 0, 0);
    if (c.state != CACHE_FOUND) return c.state;
    size_t first = NameCache::kNone;
    if (x400Address) {
        auto it = c.byRecord.find(std::string_view(reinterpret_cast<const char*>(x400Address), kX400CacheRecordSize));
        if (it != c.byRecord.end()) first = it->second;
    }
    return files_->FirstExisting(*this, c, first, userId);
}

namespace {

int LookupIn(DirectoryPass::Files& files, IdCache& c, const CacheNames& names, const char* userId, uint8_t** record) {
    *record = nullptr;
    if (c.state != CACHE_FOUND) return c.state;
    const size_t length = std::strlen(userId);
    if (length > 8) return CACHE_NOT_FOUND;
    const uint32_t* found = c.offsetOf.Find(ShortKeyTable::Pack(userId, length), length);
    if (!found) return CACHE_NOT_FOUND;
    if (!c.dataLoaded) {
        TracedFile file = files.Open(names.data);
        c.data = Load(file);
        c.dataLoaded = true;
    }
    if (!c.data.opened) return CACHE_MISSING;
    auto* buffer = static_cast<uint8_t*>(std::calloc(1, names.recordSize));
    if (!buffer) return CACHE_NO_MEMORY;
    *record = buffer;
    const size_t size = c.data.size;
    const size_t offset = *found;
    const size_t n = offset < size ? std::min(names.recordSize, size - offset) : 0;
    if (n) std::memcpy(buffer, c.data.data() + offset, n);
    return n == names.recordSize && !c.data.readError ? CACHE_FOUND : CACHE_BAD_FILE;
}

}  // namespace

int DirectoryPass::LookupX400Cache(const char* userId, uint8_t** record) {
    return LookupIn(*files_, files_->ById(0, kX400Files, false), kX400Files, userId, record);
}

int DirectoryPass::LookupAddressCache(const char* userId, uint8_t** record, int kind) {
    const bool internet = kind == CACHE_INTERNET;
    const CacheNames& names = internet ? kInternetFiles : kMhsFiles;
    return LookupIn(*files_, files_->ById(internet ? 2 : 1, names, true), names, userId, record);
}
