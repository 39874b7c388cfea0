// Reads the known-answer files of test/fixtures for the engine tests.
#ifndef QUILLON_TEST_FIXTURES_H
#define QUILLON_TEST_FIXTURES_H

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillon_test {

using bytes = std::vector<unsigned char>;

// Two digits make one byte, so "0aff" gives 0a, ff; an empty string gives no bytes, and std::stoul
// throws on a pair that does not start as a number.
inline bytes from_hex(const std::string& hex) {
    bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Throws when the file does not open: an empty list would let a test that only loops over its
// cases pass without checking anything.
inline std::vector<std::string> fixture_lines(const std::string& name) {
    std::ifstream in(std::string(QUILLON_FIXTURES) + "/" + name);
    if (!in) {
        throw std::runtime_error("cannot open fixture " + name);
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // The empty() test comes first, so line[0] is read only where there is a character.
        if (!line.empty() && line[0] != '#') {
            lines.push_back(line);
        }
    }
    return lines;
}

struct vector_case {
    bytes key, plaintext, ciphertext;  // key padded to 32 bytes
};

// A key line opens a case and the later lines fill the newest one, so key must come before
// plaintext and ciphertext: back() needs a case to exist.
inline std::vector<vector_case> published_vectors() {
    std::vector<vector_case> out;
    for (const std::string& line : fixture_lines("vectors.txt")) {
        std::istringstream words(line);
        std::string field, hex;
        words >> field >> hex;
        if (field == "key") {
            out.push_back({});
            out.back().key = from_hex(hex);
            // key_from reads all 32 bytes; a 16-byte key gets 16 zero bytes at its end.
            out.back().key.resize(32, 0);
        } else if (field == "plaintext") {
            out.back().plaintext = from_hex(hex);
        } else if (field == "ciphertext") {
            out.back().ciphertext = from_hex(hex);
        }
    }
    return out;
}

// blocks.txt: one record a line, key plaintext ciphertext (keys of 32 bytes).
inline std::vector<vector_case> block_records() {
    std::vector<vector_case> out;
    for (const std::string& line : fixture_lines("blocks.txt")) {
        std::istringstream words(line);
        std::string key, plaintext, ciphertext;
        words >> key >> plaintext >> ciphertext;
        out.push_back({from_hex(key), from_hex(plaintext), from_hex(ciphertext)});
    }
    return out;
}

struct subkey_case {
    bytes key, subkeys;  // 32 and 768 bytes
};

inline std::vector<subkey_case> golden_subkeys() {
    std::vector<subkey_case> out;
    for (const std::string& line : fixture_lines("subkeys.txt")) {
        // Searching back from position 0 can match only at the line's start, which makes this a
        // prefix test.
        if (line.rfind("key ", 0) == 0) {
            out.push_back({from_hex(line.substr(4)), {}});
        } else {
            // Rows join in file order, however long each is; the schedule test cuts the result at
            // 384 * direction.
            bytes row = from_hex(line);
            out.back().subkeys.insert(out.back().subkeys.end(), row.begin(), row.end());
        }
    }
    return out;
}

}  // namespace quillon_test

#endif
