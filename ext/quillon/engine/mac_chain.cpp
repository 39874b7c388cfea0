/*
 * Runs a serial MAC chain and a counter-mode keystream, alone or interleaved, over the same block
 * cipher. chain_absorb keeps the latest block back in held, so that cmac_final or cbc_mac_final
 * can finish it in its own way on a copy. chain_start must precede chain_absorb, and ctr_start
 * must precede ctr_beside_chain and ctr_apply. Position is kept in the two structures between
 * calls, so a message may be cut at any byte.
 */
#include "mac_chain.h"

#include <cstring>

namespace quillon {

namespace {

// One more on the 128-bit counter hi:lo. EAX's counter is N', which comes
// from the key: the carry is computed, not branched on (the compiler made
// a jump of lo == 0 here), and lo is hidden from the optimiser, which
// otherwise ends the loop by comparing lo with its last value.
inline void increment(std::uint64_t& hi, std::uint64_t& lo) noexcept {
    ++lo;
#if defined(__GNUC__) || defined(__clang__)
    __asm__("" : "+r"(lo));
#endif
    // For any lo but zero, either lo or its negation has the top bit set, so the shift gives 1 and
    // the carry is 0. When lo wraps from 2^64 - 1 to 0, the shift gives 0 and hi gains one.
    hi += ((lo | (0U - lo)) >> 63) ^ 1U;
}

// One more keystream block into c.block, the counter moved on.
void next_block(const subkey_schedule& k, ctr_keystream& c) noexcept {
    // c.used is left alone: the callers come here when it is 0 and then count up from the block's
    // first byte.
    std::uint64_t hi = load_be64(c.counter);
    std::uint64_t lo = load_be64(c.counter + 8);
    block_state b = big_words::counter(hi, lo);
    transform_block(b, k);
    big_words::store(c.block, b);
    secure_wipe(&b, sizeof b);
    increment(hi, lo);
    store_be64(c.counter, hi);
    store_be64(c.counter + 8, lo);
}

}  // namespace

// For 40 bytes on a fresh chain, 16 go to held; as more follow, that block and the next 16 bytes
// go through the cipher, and the last 8 stay in held.
void chain_absorb(const subkey_schedule& k, mac_chain& m, const unsigned char* data, std::size_t n) noexcept {
    while (n > 0) {
        if (m.held_length == block_length) {
            // A byte after the held block: it is not the last.
            block_state x = big_words::load(m.x) ^ big_words::load(m.held);
            transform_block(x, k);
            // The strict comparison leaves 1 to 16 bytes for held. If a final whole block were
            // encrypted here, cmac_final could no longer XOR its subkey in.
            for (; n > block_length; data += block_length, n -= block_length) {
                x = x ^ big_words::load(data);
                transform_block(x, k);
            }
            big_words::store(m.x, x);
            secure_wipe(&x, sizeof x);
            m.held_length = 0;
        }
        const std::size_t take = n < block_length - m.held_length ? n : block_length - m.held_length;
        std::memcpy(m.held + m.held_length, data, take);
        m.held_length += take;
        data += take;
        n -= take;
    }
}

// Five held bytes gain eleven zeros. A full block or an empty chain stays as it is, so no block
// made only of padding is added.
void chain_pad(mac_chain& m) noexcept {
    if (m.held_length != 0 && m.held_length < block_length) {
        std::memset(m.held + m.held_length, 0, block_length - m.held_length);
        m.held_length = block_length;
    }
}

void cbc_mac_final(const subkey_schedule& k, const mac_chain& m, unsigned char* mac) noexcept {
    unsigned char last[block_length] = {};
    std::memcpy(last, m.held, m.held_length);
    block_state x = big_words::load(m.x);
    // With nothing held, x goes out as it stands, without a further block operation.
    if (m.held_length != 0) {
        x = x ^ big_words::load(last);
        transform_block(x, k);
    }
    big_words::store(mac, x);
    secure_wipe(&x, sizeof x);
    secure_wipe(last, sizeof last);
}

void cmac_subkeys(const subkey_schedule& k, cmac_keys& keys) noexcept {
    block_state l{0, 0, 0, 0};
    transform_block(l, k);
    big_words::store(keys.k1, l);
    secure_wipe(&l, sizeof l);
    // Doubling works in place, so K1 has to be complete before it is copied and the copy doubled
    // again.
    double_block(keys.k1);
    std::memcpy(keys.k2, keys.k1, block_length);
    double_block(keys.k2);
}

void cmac_final(const subkey_schedule& k, const cmac_keys& keys, const mac_chain& m, unsigned char* mac) noexcept {
    // A whole last block takes K1; a partial one, padded with 10*, K2.
    unsigned char last[block_length] = {};
    std::memcpy(last, m.held, m.held_length);
    const unsigned char* subkey = keys.k1;
    // An empty message comes this way too: last becomes 0x80 and fifteen zeros, under K2. Five
    // held bytes put the 0x80 at index 5.
    if (m.held_length < block_length) {
        last[m.held_length] = 0x80;
        subkey = keys.k2;
    }
    block_state x = big_words::load(m.x) ^ big_words::load(last) ^ big_words::load(subkey);
    transform_block(x, k);
    big_words::store(mac, x);
    secure_wipe(&x, sizeof x);
    secure_wipe(last, sizeof last);
}

void cmac(const subkey_schedule& k, const cmac_keys& keys, const unsigned char* data, std::size_t n,
          unsigned char* mac) noexcept {
    mac_chain m;
    chain_start(m);
    chain_absorb(k, m, data, n);
    cmac_final(k, keys, m, mac);
    secure_wipe(&m, sizeof m);
}

void ctr_start(ctr_keystream& c, const unsigned char* first_counter) noexcept {
    std::memcpy(c.counter, first_counter, block_length);
    secure_wipe(c.block, sizeof c.block);
    c.used = 0;
}

// Works in three stages: single bytes up to a keystream block boundary, whole blocks in pairs,
// then the tail. The chain must be as far into its block as the keystream is.
void ctr_beside_chain(const subkey_schedule& k, ctr_keystream& c, mac_chain& m, const unsigned char* in,
                      std::size_t n, unsigned char* out, bool chain_output) noexcept {
    const auto bytes = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (c.used == 0) {
                next_block(k, c);
            }
            out[i] = static_cast<unsigned char>(in[i] ^ c.block[c.used]);
            c.used = (c.used + 1) % block_length;
        }
        // Absorbing comes after the whole run has been written, so when the chain takes the input,
        // in and out must be separate buffers.
        chain_absorb(k, m, chain_output ? out : in, count);
        in += count;
        out += count;
        n -= count;
    };
    if (c.used != 0) {
        const std::size_t rest = block_length - c.used;
        bytes(n < rest ? n : rest);
    }
    // At a block boundary the chain holds a whole block, once anything has
    // gone in; the first block of a chain that holds none goes bytewise.
    if (n >= block_length && m.held_length != block_length) {
        bytes(block_length);
    }
    if (n >= block_length) {
        std::uint64_t hi = load_be64(c.counter);
        std::uint64_t lo = load_be64(c.counter + 8);
        block_state x = big_words::load(m.x);
        block_state held = big_words::load(m.held);
        for (; n >= block_length; in += block_length, out += block_length, n -= block_length) {
            // The chain runs one block behind the text: the block held from the last turn is
            // encrypted beside the new keystream block. The current output could not be chained
            // yet, as it needs that keystream first.
            block_state chained = x ^ held;
            block_state key = big_words::counter(hi, lo);
            increment(hi, lo);
            transform_pair(chained, key, k);
            x = chained;
            const block_state input = big_words::load(in);
            const block_state output = key ^ input;
            big_words::store(out, output);
            held = chain_output ? output : input;
        }
        // held_length needs no update: a full block was held on entry and another one is held now.
        big_words::store(m.x, x);
        big_words::store(m.held, held);
        store_be64(c.counter, hi);
        store_be64(c.counter + 8, lo);
        secure_wipe(&x, sizeof x);
        secure_wipe(&held, sizeof held);
    }
    if (n > 0) {
        bytes(n);
    }
}

void ctr_apply(const subkey_schedule& k, ctr_keystream& c, const unsigned char* in, std::size_t n,
               unsigned char* out) noexcept {
    // Bytes left of the current keystream block are used up first, so that the batch starts on a
    // fresh counter.
    for (; n > 0 && c.used != 0; --n) {
        *out++ = static_cast<unsigned char>(*in++ ^ c.block[c.used]);
        c.used = (c.used + 1) % block_length;
    }
    const std::size_t blocks = n / block_length;
    if (blocks > 0) {
        std::uint64_t hi = load_be64(c.counter);
        std::uint64_t lo = load_be64(c.counter + 8);
        batched(
            k, blocks,
            [&](std::size_t) {
                // The counter moves on with each call and ignores the index, so this relies on
                // batched asking for its blocks in order.
                const block_state b = big_words::counter(hi, lo);
                increment(hi, lo);
                return b;
            },
            [&](std::size_t i, const block_state& key) {
                big_words::store(out + block_length * i, key ^ big_words::load(in + block_length * i));
            });
        store_be64(c.counter, hi);
        store_be64(c.counter + 8, lo);
        in += block_length * blocks;
        out += block_length * blocks;
        n -= block_length * blocks;
    }
    // Fewer than 16 bytes remain; what they leave of c.block serves the next call.
    for (std::size_t i = 0; i < n; ++i) {
        if (c.used == 0) {
            next_block(k, c);
        }
        out[i] = static_cast<unsigned char>(in[i] ^ c.block[c.used]);
        c.used = (c.used + 1) % block_length;
    }
}

}  // namespace quillon
