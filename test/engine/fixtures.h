// Reads the known-answer files of test/fixtures for the engine tests.
#ifndef QUILLON_TEST_FIXTURES_H
#define QUILLON_TEST_FIXTURES_H

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillon_test {

using bytes = std::vector<unsigned char>;

// Two hex digits make one byte, high digit first: "0aff" gives 0x0a, 0xff. An empty string gives
// no bytes.
inline bytes from_hex(const std::string& hex) {
    bytes out;
    // Comparing i + 1 with the size keeps each pair whole and avoids size() - 1, which would wrap
    // on an empty string.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::vector<std::string> fixture_lines(const std::string& name) {
    std::ifstream in(std::string(QUILLON_FIXTURES) + "/" + name);
    // A stream that fails to open doesn't throw by itself; without this check a missing file would
    // look like one with no records, and loops over them would test nothing.
    if (!in) {
        throw std::runtime_error("cannot open fixture " + name);
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // The empty test comes first, so line[0] is a real character.
        if (!line.empty() && line[0] != '#') {
            lines.push_back(line);
        }
    }
    return lines;
}

// One record a line, fields name=value (hex, unless the file says not).
using record = std::map<std::string, std::string>;

inline std::vector<record> fixture_records(const std::string& name) {
    std::vector<record> out;
    for (const std::string& line : fixture_lines(name)) {
        std::istringstream words(line);
        record r;
        for (std::string field; words >> field;) {
            // Splits at the first '=', so "a=b=c" gives the name a and the value "b=c".
            const std::size_t eq = field.find('=');
            if (eq == std::string::npos) {
                throw std::runtime_error("not name=value in " + name + ": " + field);
            }
            r[field.substr(0, eq)] = field.substr(eq + 1);
        }
        out.push_back(r);
    }
    return out;
}

struct vector_case {
    bytes key, plaintext, ciphertext;  // key padded to 32 bytes
};

// A record without key, pt or ct makes at() throw std::out_of_range; other fields are ignored.
inline std::vector<vector_case> cases_of(const std::string& name) {
    std::vector<vector_case> out;
    for (const record& r : fixture_records(name)) {
        out.push_back({from_hex(r.at("key")), from_hex(r.at("pt")), from_hex(r.at("ct"))});
        // A 16-byte key gains 16 zero bytes at its end; a 32-byte key stays as it is.
        out.back().key.resize(32, 0);
    }
    return out;
}

inline std::vector<vector_case> published_vectors() { return cases_of("vectors.txt"); }

// Keys of 32 bytes.
inline std::vector<vector_case> block_records() { return cases_of("blocks.txt"); }

struct subkey_case {
    bytes key, subkeys;  // 32 and 768 bytes
};

// Unlike cases_of, takes the key at the length the file gives, with no padding.
inline std::vector<subkey_case> golden_subkeys() {
    std::vector<subkey_case> out;
    for (const record& r : fixture_records("subkeys.txt")) {
        out.push_back({from_hex(r.at("key")), from_hex(r.at("subkeys"))});
    }
    return out;
}

}  // namespace quillon_test

#endif
