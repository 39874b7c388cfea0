// A test-only extension, never part of the gem: it looks for key material
// that calls leave behind on the machine stack or in the libraries' static
// storage, derives on its own every word the key schedule produces, counts
// the bytes malloc has handed out, for the soak, and moves a GCM message
// on without its bytes, for the length limit.
#include <link.h>
#include <malloc.h>
#include <ruby.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "cipher_object.h"
#include "round_functions.h"

namespace {

using word = std::uint32_t;

// Every word of the key schedule on its way: the key words, the word each
// of the 192 steps writes, and each row of rotation subkeys (four words side
// by side: one small word alone is no evidence). Written from RFC 2612
// directly, so that it shares no code with the engine.
struct schedule_trace {
    std::vector<word> words;
    std::vector<word> rotation_rows;  // 4 words a row
    word Km[12][4];                   // for the probe's own block encryption
    unsigned char key[32];

    // Zeroed before the heap has them back, so that a heap scan does not
    // find an earlier trace's needles.
    ~schedule_trace() {
        std::fill(words.begin(), words.end(), 0);
        std::fill(rotation_rows.begin(), rotation_rows.end(), 0);
    }
};

// Word i of 16 or 32 bytes, most significant byte first.
word big_endian_word(const unsigned char* bytes, int i) {
    return (word{bytes[4 * i]} << 24) | (word{bytes[4 * i + 1]} << 16) | (word{bytes[4 * i + 2]} << 8) |
           bytes[4 * i + 3];
}

word swapped(word w) {
    return __builtin_bswap32(w);
}

// Each word and row in both byte orders: a copy may be a stored or a
// loaded one.
void add_swapped(schedule_trace& t) {
    const std::size_t words = t.words.size();
    for (std::size_t i = 0; i < words; ++i) {
        t.words.push_back(swapped(t.words[i]));
    }
    const std::size_t rows = t.rotation_rows.size();
    for (std::size_t i = 0; i < rows; ++i) {
        t.rotation_rows.push_back(swapped(t.rotation_rows[i]));
    }
}

schedule_trace trace(const unsigned char* key) {
    word k[8];
    for (int i = 0; i < 8; ++i) {
        k[i] = big_endian_word(key, i);
    }
    schedule_trace t;
    // Room for both byte orders from the start: a vector that grows frees
    // its old buffer unwiped.
    t.words.reserve(2 * (8 + 24 * 8));
    t.rotation_rows.reserve(2 * 12 * 4);
    std::memcpy(t.key, key, sizeof t.key);
    t.words.assign(k, k + 8);
    word Cm = 0x5A827999U;
    word Cr = 19;
    // Step j of an octave: target word, source word, round function.
    static const int target[8] = {6, 5, 4, 3, 2, 1, 0, 7};
    static const int source[8] = {7, 6, 5, 4, 3, 2, 1, 0};
    for (int i = 0; i < 24; ++i) {
        for (int j = 0; j < 8; ++j) {
            const word d = k[source[j]];
            word f;
            switch (j % 3) {
                case 0: f = quillon::f1(d, Cr, Cm); break;
                case 1: f = quillon::f2(d, Cr, Cm); break;
                default: f = quillon::f3(d, Cr, Cm); break;
            }
            k[target[j]] ^= f;
            t.words.push_back(k[target[j]]);
            Cr = (Cr + 17) % 32;
            Cm += 0x6ED9EBA1U;
        }
        if (i % 2 == 1) {
            const word row[4] = {k[0] % 32, k[2] % 32, k[4] % 32, k[6] % 32};
            t.rotation_rows.insert(t.rotation_rows.end(), row, row + 4);
            const word masks[4] = {k[7], k[5], k[3], k[1]};
            std::memcpy(t.Km[i / 2], masks, sizeof masks);
        }
    }
    add_swapped(t);
    return t;
}

// The rounds of RFC 2612 on the trace's own schedule (its first 12 rotation
// rows are in encryption order), for GCM's hash key H = E(K, 0) and
// E(K, J0), which are key material too.
void encrypt_block(const schedule_trace& t, word* b) {
    for (int r = 0; r < 12; ++r) {
        const word* km = t.Km[r];
        const word* kr = &t.rotation_rows[4 * r];
        if (r < 6) {
            b[2] ^= quillon::f1(b[3], kr[0], km[0]);
            b[1] ^= quillon::f2(b[2], kr[1], km[1]);
            b[0] ^= quillon::f3(b[1], kr[2], km[2]);
            b[3] ^= quillon::f1(b[0], kr[3], km[3]);
        } else {
            b[3] ^= quillon::f1(b[0], kr[3], km[3]);
            b[0] ^= quillon::f3(b[1], kr[2], km[2]);
            b[1] ^= quillon::f2(b[2], kr[1], km[1]);
            b[2] ^= quillon::f1(b[3], kr[0], km[0]);
        }
    }
}

// Words looked for besides the schedule's: set by gcm_needles.
std::vector<word> extra_needles;

struct hits {
    long words = 0;
    long rows = 0;
    long key_bytes = 0;
};

// Eight bytes of the key as given, at any offset: the key before it became
// words.
constexpr std::size_t key_window = 8;

void count(const unsigned char* from, std::size_t length, const schedule_trace& t, hits& h) {
    static const unsigned char zeros[key_window] = {};
    for (std::size_t k = 0; k + key_window <= sizeof t.key; k += 4) {
        // The zero padding of a short key is no evidence.
        if (std::memcmp(t.key + k, zeros, key_window) == 0) {
            continue;
        }
        for (std::size_t offset = 0; offset + key_window <= length; ++offset) {
            h.key_bytes += std::memcmp(from + offset, t.key + k, key_window) == 0;
        }
    }
    for (std::size_t offset = 0; offset + 4 <= length; offset += 4) {
        word w;
        std::memcpy(&w, from + offset, 4);
        for (word needle : t.words) {
            // The zero words of a short key's padding are no evidence.
            h.words += w == needle && needle != 0;
        }
        for (word needle : extra_needles) {
            h.words += w == needle;
        }
        for (std::size_t r = 0; r + 4 <= t.rotation_rows.size() && offset + 16 <= length; r += 4) {
            h.rows += std::memcmp(from + offset, &t.rotation_rows[r], 16) == 0;
        }
    }
}

VALUE to_ruby(const hits& h) {
    return rb_ary_new_from_args(3, LONG2NUM(h.words), LONG2NUM(h.rows), LONG2NUM(h.key_bytes));
}

schedule_trace trace_of(VALUE key) {
    Check_Type(key, T_STRING);
    if (RSTRING_LEN(key) != 32) {
        rb_raise(rb_eArgError, "a key of 32 bytes");
    }
    return trace(reinterpret_cast<const unsigned char*>(RSTRING_PTR(key)));
}

// The scanner's own frame lies within this distance below the marker.
constexpr std::size_t skipped = 1024;

// Calls the callable, then scans depth bytes of the stack below this
// frame, which the calls used: [word hits, rotation-row hits, key-byte hits].
__attribute__((noinline)) VALUE stack_after(VALUE self, VALUE callable, VALUE key, VALUE depth) {
    const schedule_trace t = trace_of(key);
    const std::size_t bytes = NUM2SIZET(depth);
    alignas(16) volatile unsigned char marker[16] = {};
    rb_funcall(callable, rb_intern("call"), 0);
    std::vector<unsigned char> copy(bytes - skipped);
    const volatile unsigned char* top = marker;
    for (std::size_t i = 0; i < copy.size(); ++i) {
        copy[i] = top[-static_cast<std::ptrdiff_t>(bytes) + static_cast<std::ptrdiff_t>(i)];
    }
    hits h;
    count(copy.data(), copy.size(), t, h);
    return to_ruby(h);
}

struct static_scan {
    const schedule_trace* t;
    hits h;
    long segments = 0;
};

bool is_quillon_library(const char* name) {
    const char* slash = std::strrchr(name, '/');
    const char* base = slash ? slash + 1 : name;
    return std::strncmp(base, "quillon.", 8) == 0 || std::strncmp(base, "quillon_modes.", 14) == 0 ||
           std::strncmp(base, "quillon_residue.", 16) == 0;
}

int scan_library(dl_phdr_info* info, std::size_t, void* data) {
    auto* scan = static_cast<static_scan*>(data);
    if (info->dlpi_name == nullptr || !is_quillon_library(info->dlpi_name)) {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& p = info->dlpi_phdr[i];
        if (p.p_type == PT_LOAD && (p.p_flags & PF_W) != 0) {
            count(reinterpret_cast<const unsigned char*>(info->dlpi_addr + p.p_vaddr), p.p_memsz, *scan->t, scan->h);
            ++scan->segments;
        }
    }
    return 0;
}

// The writable data of the loaded quillon libraries and this one: [word hits,
// rotation-row hits, key-byte hits, segments scanned].
VALUE static_data(VALUE self, VALUE key) {
    const schedule_trace t = trace_of(key);
    static_scan scan{&t, {}, 0};
    dl_iterate_phdr(scan_library, &scan);
    return rb_ary_push(to_ruby(scan.h), LONG2NUM(scan.segments));
}

// The controls: a copy of the key words and of the key's bytes left on the
// stack (a plain memset, which the optimiser drops, since nothing reads the
// memory again) and one in static storage.
__attribute__((noinline)) VALUE unwiped(const unsigned char* key) {
    word copy[8];
    unsigned char raw[32];
    for (int i = 0; i < 8; ++i) {
        copy[i] = big_endian_word(key, i);
    }
    std::memcpy(raw, key, sizeof raw);
    asm volatile("" : : "r"(copy), "r"(raw) : "memory");
    const VALUE result = rb_str_new(reinterpret_cast<const char*>(copy), sizeof copy);
    std::memset(copy, 0, sizeof copy);
    std::memset(raw, 0, sizeof raw);
    return result;
}

VALUE unwiped_control(VALUE self, VALUE key) {
    trace_of(key);
    return unwiped(reinterpret_cast<const unsigned char*>(RSTRING_PTR(key)));
}

volatile word static_copy[8];

// The static control: the key words kept in this library's writable data.
VALUE static_control(VALUE self, VALUE key) {
    trace_of(key);
    const auto* k = reinterpret_cast<const unsigned char*>(RSTRING_PTR(key));
    for (int i = 0; i < 8; ++i) {
        static_copy[i] = big_endian_word(k, i);
    }
    return Qnil;
}

// The words of every schedule step, in host order, for the test to look at.
VALUE schedule_words(VALUE self, VALUE key) {
    const schedule_trace t = trace_of(key);
    return rb_str_new(reinterpret_cast<const char*>(t.words.data()), static_cast<long>(t.words.size() * 4));
}

// Frees a typed object's data with the object's own free function, and scans
// that memory before and after: [hits while live, hits once freed]. malloc
// reuses the first words of a freed block, which are skipped; freed memory
// stays mapped, since nothing here returns the heap's top to the system.
VALUE free_and_scan(VALUE self, VALUE object, VALUE key) {
    const schedule_trace t = trace_of(key);
    if (!RB_TYPE_P(object, T_DATA) || !RTYPEDDATA_P(object)) {
        rb_raise(rb_eTypeError, "a typed data object");
    }
    const rb_data_type_t* type = RTYPEDDATA_TYPE(object);
    void* data = RTYPEDDATA_DATA(object);
    // A cipher's state is an allocation of its own, sized for its family.
    std::vector<std::pair<const unsigned char*, std::size_t>> blocks;
    if (std::strcmp(type->wrap_struct_name, "QUILLON::Cipher") == 0) {
        const auto* c = static_cast<const quillon::cipher_object*>(data);
        if (c->state == nullptr || c->work != nullptr || c->work_end != nullptr) {
            rb_raise(rb_eArgError, "a cipher with a mode and no working state of a large update");
        }
        // Its memsize is the object and the state.
        blocks.emplace_back(reinterpret_cast<const unsigned char*>(c), sizeof *c);
        blocks.emplace_back(reinterpret_cast<const unsigned char*>(c->state), type->function.dsize(data) - sizeof *c);
    } else {
        blocks.emplace_back(static_cast<const unsigned char*>(data), type->function.dsize(data));
    }
    constexpr std::size_t reused = 32;
    hits live;
    for (const auto& b : blocks) {
        count(b.first + reused, b.second - reused, t, live);
    }
    RTYPEDDATA_DATA(object) = nullptr;
    type->function.dfree(data);
    hits freed;
    for (const auto& b : blocks) {
        count(b.first + reused, b.second - reused, t, freed);
    }
    return rb_ary_new_from_args(2, to_ruby(live), to_ruby(freed));
}

// All the bytes a String holds room for, past its length too: what a call
// wrote there and then took back.
VALUE string_capacity(VALUE self, VALUE s) {
    Check_Type(s, T_STRING);
    return rb_str_new(RSTRING_PTR(s), static_cast<long>(rb_str_capacity(s)));
}

// From now on the scans also look for GCM's H = E(K, 0) and E(K, J0) for a
// 12-byte nonce, each word in both byte orders: [H, E(K, J0)] as 16-byte
// Strings, which the test checks against the cipher's tags. A nil nonce
// ends it.
VALUE gcm_needles(VALUE self, VALUE key, VALUE nonce) {
    extra_needles.clear();
    if (NIL_P(nonce)) {
        return Qnil;
    }
    const schedule_trace t = trace_of(key);
    Check_Type(nonce, T_STRING);
    if (RSTRING_LEN(nonce) != 12) {
        rb_raise(rb_eArgError, "a nonce of 12 bytes");
    }
    const auto* n = reinterpret_cast<const unsigned char*>(RSTRING_PTR(nonce));
    word blocks[2][4] = {{0, 0, 0, 0}, {}};
    for (int i = 0; i < 3; ++i) {
        blocks[1][i] = big_endian_word(n, i);
    }
    blocks[1][3] = 1;
    VALUE result = rb_ary_new();
    extra_needles.clear();
    for (auto& b : blocks) {
        encrypt_block(t, b);
        unsigned char bytes[16];
        for (int i = 0; i < 4; ++i) {
            extra_needles.push_back(b[i]);
            extra_needles.push_back(swapped(b[i]));
            for (int j = 0; j < 4; ++j) {
                bytes[4 * i + j] = static_cast<unsigned char>(b[i] >> (24 - 8 * j));
            }
        }
        rb_ary_push(result, rb_str_new(reinterpret_cast<const char*>(bytes), 16));
    }
    return result;
}

// The words of the key's schedule anywhere in the main heap, in use or
// freed (the heap is never trimmed here): what a copy that was freed
// without a wipe leaves behind.
VALUE heap_words(VALUE self, VALUE key, VALUE cipher) {
    const schedule_trace t = trace_of(key);
    // The mapping that holds the cipher's state, too: where brk cannot grow
    // the heap in place, malloc's main arena goes on in mapped memory.
    if (!RTEST(rb_obj_is_kind_of(cipher, rb_path2class("QUILLON::Cipher")))) {
        rb_raise(rb_eTypeError, "not a QUILLON::Cipher");
    }
    const auto state = reinterpret_cast<unsigned long>(static_cast<quillon::cipher_object*>(RTYPEDDATA_DATA(cipher))->state);
    std::vector<word> needles;
    needles.reserve(t.words.size());
    for (word w : t.words) {
        if (w != 0) {
            needles.push_back(w);
        }
    }
    std::sort(needles.begin(), needles.end());
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr) {
        rb_sys_fail("/proc/self/maps");
    }
    long found = 0;
    char line[512];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long from = 0;
        unsigned long to = 0;
        if (std::sscanf(line, "%lx-%lx", &from, &to) != 2) {
            continue;
        }
        if (std::strstr(line, "[heap]") == nullptr && !(state >= from && state < to)) {
            continue;
        }
        // Not the needles themselves.
        const auto own = [](const std::vector<word>& v, unsigned long a) {
            const auto start = reinterpret_cast<unsigned long>(v.data());
            return a >= start && a < start + v.size() * sizeof(word);
        };
        for (unsigned long a = from; a + 4 <= to; a += 4) {
            if (own(needles, a) || own(t.words, a)) {
                continue;
            }
            word w;
            std::memcpy(&w, reinterpret_cast<const void*>(a), 4);
            found += std::binary_search(needles.begin(), needles.end(), w);
        }
    }
    std::fclose(maps);
    std::fill(needles.begin(), needles.end(), 0);
    return LONG2NUM(found);
}

// Bytes that malloc has handed out and not had back: unlike the resident
// size, it grows with a leak even where the leaked blocks fill old holes.
VALUE malloc_in_use(VALUE self) {
    return SIZET2NUM(mallinfo2().uordblks);
}

// Each 16-byte block of blocks encrypted under key by the probe's own
// CAST-256, RFC 2612's byte order: for needles derived from a key.
VALUE encrypt_blocks(VALUE self, VALUE key, VALUE blocks) {
    const schedule_trace t = trace_of(key);
    Check_Type(blocks, T_STRING);
    const long n = RSTRING_LEN(blocks) / 16;
    std::vector<unsigned char> out(static_cast<std::size_t>(16 * n));
    for (long k = 0; k < n; ++k) {
        const auto* in = reinterpret_cast<const unsigned char*>(RSTRING_PTR(blocks)) + 16 * k;
        word b[4];
        for (int i = 0; i < 4; ++i) {
            b[i] = big_endian_word(in, i);
        }
        encrypt_block(t, b);
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                out[static_cast<std::size_t>(16 * k + 4 * i + j)] = static_cast<unsigned char>(b[i] >> (24 - 8 * j));
            }
        }
    }
    return rb_str_new(reinterpret_cast<const char*>(out.data()), static_cast<long>(out.size()));
}

// From now on the scans also look for each word of these 16-byte blocks,
// in both byte orders; nil ends it.
VALUE block_needles(VALUE self, VALUE blocks) {
    extra_needles.clear();
    if (NIL_P(blocks)) {
        return Qnil;
    }
    Check_Type(blocks, T_STRING);
    const auto* p = reinterpret_cast<const unsigned char*>(RSTRING_PTR(blocks));
    for (long i = 0; i + 4 <= RSTRING_LEN(blocks); i += 4) {
        const word w = big_endian_word(p + i, 0);
        extra_needles.push_back(w);
        extra_needles.push_back(swapped(w));
    }
    return Qnil;
}

// Counts bytes of a GCM cipher's message as processed, so that a test
// reaches the length limit without 64 GiB of work; the keystream from
// there on is not the message's.
VALUE gcm_skip(VALUE self, VALUE cipher, VALUE bytes) {
    if (!RTEST(rb_obj_is_kind_of(cipher, rb_path2class("QUILLON::Cipher")))) {
        rb_raise(rb_eTypeError, "not a QUILLON::Cipher");
    }
    auto* c = static_cast<quillon::cipher_object*>(RTYPEDDATA_DATA(cipher));
    if (c->state->mode != quillon::mode_of_operation::gcm) {
        rb_raise(rb_eArgError, "not GCM");
    }
    c->state->part.gcm.text_length += NUM2ULL(bytes);
    return cipher;
}

}  // namespace

extern "C" {
RUBY_FUNC_EXPORTED void Init_quillon_residue(void);
}

void Init_quillon_residue(void) {
    VALUE m = rb_define_module("QUILLON_RESIDUE");
    rb_define_module_function(m, "stack_after", stack_after, 3);
    rb_define_module_function(m, "static_data", static_data, 1);
    rb_define_module_function(m, "unwiped_control", unwiped_control, 1);
    rb_define_module_function(m, "static_control", static_control, 1);
    rb_define_module_function(m, "schedule_words", schedule_words, 1);
    rb_define_module_function(m, "malloc_in_use", malloc_in_use, 0);
    rb_define_module_function(m, "free_and_scan", free_and_scan, 2);
    rb_define_module_function(m, "heap_words", heap_words, 2);
    rb_define_module_function(m, "string_capacity", string_capacity, 1);
    rb_define_module_function(m, "gcm_needles", gcm_needles, 2);
    rb_define_module_function(m, "gcm_skip", gcm_skip, 2);
    rb_define_module_function(m, "encrypt_blocks", encrypt_blocks, 2);
    rb_define_module_function(m, "block_needles", block_needles, 1);
    // Freed memory at the heap's top stays mapped for free_and_scan.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
}
