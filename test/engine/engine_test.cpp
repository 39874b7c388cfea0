#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "mac_chain.h"
#include "mode_state.h"
#include "family_table.h"
#include "nonce_policy.h"
#include "block_transform.h"
#include "byte_order.h"
#include "fixtures.h"
#include "ghash.h"
#include "key_schedule.h"
#include "round_functions.h"
#include "split_update.h"

using namespace quillon;
using quillon_test::bytes;

namespace {

key_state key_from(const bytes& k) {
    return key_state{load_be32(&k[0]),  load_be32(&k[4]),  load_be32(&k[8]),  load_be32(&k[12]),
                     load_be32(&k[16]), load_be32(&k[20]), load_be32(&k[24]), load_be32(&k[28])};
}

block_state block_from(const bytes& b) {
    return block_state{load_be32(&b[0]), load_be32(&b[4]), load_be32(&b[8]), load_be32(&b[12])};
}

bytes block_bytes(const block_state& s) {
    bytes out(16);
    store_be32(&out[0], s.A);
    store_be32(&out[4], s.B);
    store_be32(&out[8], s.C);
    store_be32(&out[12], s.D);
    return out;
}

// The stored layout of a schedule: Km rows then Kr rows, words little-endian.
bytes stored(const subkey_schedule& k) {
    bytes out(384);
    for (int r = 0; r < 12; ++r) {
        for (int j = 0; j < 4; ++j) {
            store_le32(&out[16 * r + 4 * j], k.Km[r][j]);
            store_le32(&out[192 + 16 * r + 4 * j], k.Kr[r][j]);
        }
    }
    return out;
}

bool scratch_tables_clear() {
    for (int i = 0; i < 24; ++i) {
        for (int j = 0; j < 8; ++j) {
            if (Tm[i][j] != 0 || Tr[i][j] != 0) {
                return false;
            }
        }
    }
    return true;
}

bytes random_bytes(std::mt19937& rng, std::size_t n) {
    bytes out(n);
    for (auto& b : out) {
        b = static_cast<unsigned char>(rng());
    }
    return out;
}

}  // namespace

TEST(RoundFunctions, Rotl32TakesTheCountModulo32) {
    const std::uint32_t x = 0x80000001U;
    struct { std::uint32_t n, expected; } cases[] = {
        {0, x}, {1, 0x00000003U}, {31, 0xC0000000U}, {32, x}, {33, 0x00000003U},
        {64, x}, {0xFFFFFFFFU, 0xC0000000U},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rotl32(x, c.n), c.expected) << "n = " << c.n;
    }
    EXPECT_EQ(rotl32(0x00000002U, 31), 0x00000001U);  // bit 1 to bit 0
}

TEST(RoundFunctions, AtZeroInputsUseEntryZeroOfEveryBox) {
    // Entry 0 of S1 to S4 as RFC 2612 publishes them.
    const std::uint32_t s1 = 0x30fb40d4U, s2 = 0x1f201094U, s3 = 0x8defc240U, s4 = 0x9db30420U;
    EXPECT_EQ(f1(0, 0, 0), ((s1 ^ s2) - s3) + s4);
    EXPECT_EQ(f2(0, 0, 0), ((s1 - s2) + s3) ^ s4);
    EXPECT_EQ(f3(0, 0, 0), ((s1 + s2) ^ s3) - s4);
}

TEST(KeySchedule, MatchesTheGoldenSubkeyStringsAndClearsScratch) {
    const auto cases = quillon_test::golden_subkeys();
    ASSERT_EQ(cases.size(), 3U);
    for (const auto& c : cases) {
        ASSERT_EQ(c.subkeys.size(), 768U);
        for (int direction : {encryption_order, decryption_order}) {
            key_state kappa = key_from(c.key);
            subkey_schedule k;
            build_schedule(kappa, k, direction);
            EXPECT_TRUE(scratch_tables_clear());
            const bytes expected(c.subkeys.begin() + 384 * direction,
                                 c.subkeys.begin() + 384 * (direction + 1));
            EXPECT_EQ(stored(k), expected) << "direction " << direction;
            // The record's own bytes, as key setup hands them out.
            store_in_place(k);
            const auto* raw = reinterpret_cast<const unsigned char*>(&k);
            EXPECT_EQ(bytes(raw, raw + sizeof k), expected) << "direction " << direction;
        }
    }
}

TEST(KeySchedule, DecryptionOrderReversesRowsForAnyKey) {
    std::mt19937 rng(2612);
    bytes zeros(32, 0), ones(32, 0xFF);
    for (int n = 0; n < 50; ++n) {
        const bytes key = n == 0 ? zeros : n == 1 ? ones : random_bytes(rng, 32);
        key_state ka = key_from(key), kb = key_from(key);
        subkey_schedule enc, dec;
        build_schedule(ka, enc, encryption_order);
        build_schedule(kb, dec, decryption_order);
        for (int r = 0; r < 12; ++r) {
            for (int j = 0; j < 4; ++j) {
                ASSERT_EQ(dec.Km[r][j], enc.Km[11 - r][j]);
                ASSERT_EQ(dec.Kr[r][j], enc.Kr[11 - r][j]);
                ASSERT_LT(enc.Kr[r][j], 32U);
            }
        }
        ASSERT_TRUE(scratch_tables_clear());
    }
}

// The published vectors and the independent implementation's 300 records,
// with the schedule as words and as stored bytes.
TEST(BlockTransform, ReproducesTheKnownAnswersBothWays) {
    auto cases = quillon_test::published_vectors();
    ASSERT_EQ(cases.size(), 3U);
    const auto records = quillon_test::block_records();
    ASSERT_EQ(records.size(), 300U);
    cases.insert(cases.end(), records.begin(), records.end());
    for (const auto& c : cases) {
        key_state ka = key_from(c.key), kb = key_from(c.key);
        subkey_schedule enc, dec;
        build_schedule(ka, enc, encryption_order);
        build_schedule(kb, dec, decryption_order);
        const bytes enc_bytes = stored(enc), dec_bytes = stored(dec);

        block_state s = block_from(c.plaintext);
        transform_block(s, enc);
        EXPECT_EQ(block_bytes(s), c.ciphertext);
        s = block_from(c.plaintext);
        transform_block(s, subkey_bytes{enc_bytes.data()});
        EXPECT_EQ(block_bytes(s), c.ciphertext);

        s = block_from(c.ciphertext);
        transform_block(s, dec);
        EXPECT_EQ(block_bytes(s), c.plaintext);
        s = block_from(c.ciphertext);
        transform_block(s, subkey_bytes{dec_bytes.data()});
        EXPECT_EQ(block_bytes(s), c.plaintext);
    }
}

// Side by side, runs of every length give what one block at a time gives,
// with the lanes full and with a remainder.
TEST(BlockTransform, BlocksSideBySideGiveTheAnswersOfOneAtATime) {
    const auto cases = quillon_test::block_records();
    key_state kappa = key_from(cases[0].key);
    subkey_schedule k;
    build_schedule(kappa, k, encryption_order);
    for (std::size_t n = 0; n <= 3 * lanes + 2; ++n) {
        std::vector<block_state> side(n), alone(n);
        for (std::size_t i = 0; i < n; ++i) {
            side[i] = alone[i] = block_from(cases[i].plaintext);
            transform_block(alone[i], k);
        }
        transform_blocks(side.data(), n, k);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(block_bytes(side[i]), block_bytes(alone[i])) << "run of " << n << ", block " << i;
        }
    }
    block_state first = block_from(cases[0].plaintext);
    transform_blocks(&first, 1, k);
    EXPECT_EQ(block_bytes(first), cases[0].ciphertext);
}

TEST(BlockTransform, StoredRotationWordsActModulo32) {
    std::mt19937 rng(32);
    const auto c = quillon_test::golden_subkeys().front();
    bytes reduced(c.subkeys.begin(), c.subkeys.begin() + 384);
    bytes wide = reduced;
    for (std::size_t off = 192; off < 384; off += 4) {
        // Any multiple of 32 added to a rotation word must not matter.
        store_le32(&wide[off], load_le32(&wide[off]) + 32U * static_cast<std::uint32_t>(rng()));
    }
    for (int n = 0; n < 20; ++n) {
        const bytes block = random_bytes(rng, 16);
        block_state a = block_from(block), b = block_from(block);
        transform_block(a, subkey_bytes{reduced.data()});
        transform_block(b, subkey_bytes{wide.data()});
        EXPECT_EQ(block_bytes(a), block_bytes(b));
    }
}

// The carry-less multiply instructions, where this CPU has them, give what
// SP 800-38D's bit-by-bit algorithm gives.
TEST(Ghash, InstructionsAndPortableAgree) {
    std::mt19937_64 random(5);
    const gf128 one{0x8000000000000000ULL, 0};
    for (int i = 0; i < 10000; ++i) {
        const gf128 x{random(), random()};
        const gf128 h{random(), random()};
        const gf128 portable = gf128_multiply_portable(x, h);
        const gf128 by_one = gf128_multiply_portable(one, h);
        ASSERT_EQ(by_one.hi, h.hi);
        ASSERT_EQ(by_one.lo, h.lo);
        gf128 clmul = x;
        if (!gf128_multiply_clmul(clmul, h)) {
            GTEST_SKIP() << "no carry-less multiply on this CPU";
        }
        ASSERT_EQ(portable.hi, clmul.hi);
        ASSERT_EQ(portable.lo, clmul.lo);
    }
}

// A message as long as the limit lets it be ends on counter 2^32 - 1: one
// block more would wrap the 32-bit counter to 0, then to J0's block, whose
// encryption masks the tag. Lengths in 64 bits: a size_t has 32 on i386.
TEST(Gcm, TheLengthLimitStopsBeforeTheCounterWraps) {
    mode_state s;
    set_mode(s, mode_of_operation::gcm, word_order::big);
    restart(s);
    gcm_part& p = s.part.gcm;
    ASSERT_EQ(12u, p.aead.nonce_length);
    const std::uint32_t first = load_be32(p.reg + 12);
    ASSERT_EQ(2u, first);
    // The most text before a last whole block still fits, through gcm_fits
    // alone.
    std::uint64_t before_last = 0;
    for (int bit = 40; bit >= 0; --bit) {
        p.text_length = before_last + block_length * (std::uint64_t{1} << bit);
        if (gcm_fits(p, block_length)) {
            before_last = p.text_length;
        }
    }
    const std::uint64_t last_counter = first + before_last / block_length;
    EXPECT_EQ(0xffffffffULL, last_counter);
    p.text_length = before_last;
    EXPECT_TRUE(gcm_fits(p, block_length));
    EXPECT_FALSE(gcm_fits(p, block_length + 1));
    p.text_length = before_last + block_length;
    EXPECT_TRUE(gcm_fits(p, 0));
    EXPECT_FALSE(gcm_fits(p, 1));
}

// OCB's table holds L_0 to L_15; block 2^32 takes L_32, doubled past it. Its output, from a state moved on to block 2^32 - 1, against one
// block computed here from the definition: Offset ^= L_32, C = E(K, P ^
// Offset) ^ Offset.
TEST(Ocb, ABlockPastTheTableTakesLOfItsTrailingZeros) {
    mode_state s;
    set_mode(s, mode_of_operation::ocb, word_order::big);
    unsigned char key[32] = {7, 1, 8, 2, 8};
    key_state kappa = load_key(key);
    schedule_key(s, kappa);
    restart(s);
    ocb_part& p = s.part.ocb;
    p.text.blocks = (std::uint64_t{1} << 32) - 1;
    unsigned char l[block_length] = {};
    block_state zero{0, 0, 0, 0};
    transform_block(zero, s.enc);
    store_block(l, zero);  // L_*
    for (int i = 0; i < 2 + 32; ++i) {  // L_$, L_0, ..., L_32
        const unsigned carry = l[0] >> 7;
        for (std::size_t j = 0; j + 1 < block_length; ++j) {
            l[j] = static_cast<unsigned char>((l[j] << 1) | (l[j + 1] >> 7));
        }
        l[block_length - 1] = static_cast<unsigned char>((l[block_length - 1] << 1) ^ (carry != 0 ? 0x87 : 0));
    }
    unsigned char offset[block_length];
    const unsigned char plain[block_length] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char expected[block_length];
    for (std::size_t j = 0; j < block_length; ++j) {
        offset[j] = static_cast<unsigned char>(p.text.offset[j] ^ l[j]);
        expected[j] = static_cast<unsigned char>(plain[j] ^ offset[j]);
    }
    encrypt_in_place<big_words>(s.enc, expected);
    for (std::size_t j = 0; j < block_length; ++j) {
        expected[j] = static_cast<unsigned char>(expected[j] ^ offset[j]);
    }
    unsigned char out[block_length];
    ASSERT_EQ(block_length, update_length(s, block_length));
    update(s, plain, block_length, out);
    EXPECT_EQ(0, std::memcmp(expected, out, block_length));
    EXPECT_EQ(0, std::memcmp(offset, p.text.offset, block_length));
}

// The counter beside a MAC's chain is one 128-bit number: from
// 00..00 ff..ff the next block is 00..01 00..00. EAX's counter starts at
// N', anywhere, so its low half may wrap within a message.
TEST(MacChain, TheCounterCarriesIntoItsHighHalf) {
    subkey_schedule enc;
    subkey_schedule dec;
    unsigned char key[32] = {3, 1, 4, 1, 5};
    key_state kappa = load_key(key);
    build_schedules(kappa, enc, dec);
    unsigned char first[block_length] = {};
    std::memset(first + 8, 0xff, 8);
    ctr_keystream c;
    ctr_start(c, first);
    mac_chain m;
    chain_start(m);
    const unsigned char prefix[block_length] = {};
    chain_absorb(enc, m, prefix, block_length);
    const unsigned char zeros[3 * block_length] = {};
    unsigned char out[3 * block_length];
    ctr_beside_chain(enc, c, m, zeros, sizeof zeros, out, true);
    unsigned char expected[3 * block_length] = {};
    std::memcpy(expected, first, block_length);
    expected[block_length + 7] = 1;
    expected[2 * block_length + 7] = 1;
    expected[2 * block_length + 15] = 1;
    for (int i = 0; i < 3; ++i) {
        encrypt_in_place<big_words>(enc, expected + block_length * i);
    }
    EXPECT_EQ(0, std::memcmp(expected, out, sizeof out));
}

namespace {

// A state in mode m and direction, keyed, after head bytes of input.
void split_start(mode_state& s, mode_of_operation m, bool decrypt, const bytes& input, std::size_t head) {
    set_mode(s, m, word_order::big);
    s.decrypt = decrypt;
    unsigned char key[32] = {3, 1, 4, 1, 5, 9, 2, 6};
    key_state kappa = load_key(key);
    schedule_key(s, kappa);
    if (m == mode_of_operation::xts) {
        key[0] = 27;
        key_state kappa2 = load_key(key);
        build_schedule(kappa2, s.part.xts.tweak_key, encryption_order);
    }
    for (std::size_t i = 0; i < block_length; ++i) {
        s.iv[i] = static_cast<unsigned char>(i * 7);
    }
    restart(s);
    if (is_authenticated(s)) {
        add_aad(s, input.data(), 13);  // a partial block of hash before the text
    }
    bytes out(update_length(s, head) + 1);
    update(s, input.data(), head, out.data());
}

// What the message's end gives: final's bytes and verdict (random input
// seldom ends in good padding), and the tag in GCM and OCB.
bytes finish_of(mode_state& s) {
    bytes out(2 * block_length + block_length);
    std::size_t written = 0;
    if (is_authenticated(s)) {
        aead_finish(s, out.data(), &written, out.data() + 2 * block_length);
        return out;
    }
    const refusal status = finish(s, out.data(), &written);
    out.resize(written);
    out.push_back(static_cast<unsigned char>(status));
    return out;
}

}  // namespace

// An update cut into pieces, run in reverse order, gives one update's
// output and end; so do the first pieces of a run that stopped, followed
// by one update on the rest. Small pieces (32 and 48 bytes), from heads
// that leave the message mid-block or holding a block.
TEST(SplitUpdate, PiecesInAnyOrderAndAStoppedRunGiveOneUpdate) {
    std::mt19937 rng(5);
    const mode_of_operation modes[] = {mode_of_operation::ecb, mode_of_operation::cbc, mode_of_operation::cfb,
                                       mode_of_operation::cfb8, mode_of_operation::ctr, mode_of_operation::gcm,
                                       mode_of_operation::xts, mode_of_operation::ocb};
    for (const mode_of_operation m : modes) {
        for (const bool decrypt : {false, true}) {
            for (const std::size_t head : {0, 5, 16}) {
                for (const std::size_t piece : {32, 48}) {
                    const std::size_t n = 16 * 21 + (m == mode_of_operation::ecb || m == mode_of_operation::cbc ? 0 : 7);
                    const bytes input = random_bytes(rng, head + n);
                    const unsigned char* in = input.data() + head;
                    mode_state one;
                    split_start(one, m, decrypt, input, head);
                    const std::size_t produced = update_length(one, n);
                    bytes expected(produced + 1);
                    mode_state start;
                    copy_state(start, one);
                    update(one, in, n, expected.data());
                    const bytes expected_end = finish_of(one);
                    const split_plan plan = plan_split(start, n, piece);
                    ASSERT_EQ(splits(start), plan.count > 1);
                    bytes joins(block_length * plan.count);
                    for (std::size_t done = 1; done <= plan.count; ++done) {
                        bytes out(produced + 1);
                        mode_state end;
                        for (std::size_t i = done; i-- > 0;) {
                            run_piece(start, plan, i, in, out.data(), end, joins.data());
                        }
                        const std::size_t taken = join_pieces(end, start, plan, done, in, joins.data());
                        const std::size_t written = update_length(start, taken);
                        update(end, in + taken, n - taken, out.data() + written);
                        EXPECT_EQ(expected, out) << "mode " << static_cast<int>(m) << " decrypt " << decrypt
                                                 << " head " << head << " piece " << piece << " done " << done;
                        EXPECT_EQ(expected_end, finish_of(end)) << "mode " << static_cast<int>(m) << " done " << done;
                    }
                }
            }
        }
    }
}

// GHASH's joins use x * y and h^m with the multiplication this CPU has:
// each against the portable one.
TEST(Ghash, PowersAreRepeatedProducts) {
    const gf128 h{0x66e94bd4ef8a2c3bULL, 0x884cfa59ca342b2eULL};
    gf128 product = h;
    for (std::uint64_t m = 2; m <= 40; ++m) {
        product = gf128_multiply_portable(product, h);
        const gf128 power = gf128_power(h, m);
        EXPECT_EQ(product.hi, power.hi) << m;
        EXPECT_EQ(product.lo, power.lo) << m;
    }
    const gf128 x = gf128_multiply(h, product);
    const gf128 y = gf128_multiply_portable(h, product);
    EXPECT_EQ(y.hi, x.hi);
    EXPECT_EQ(y.lo, x.lo);
}

// A nonce seals one message: the life of one under each call that the
// object makes, as a table of what comes next.
TEST(NoncePolicy, ANonceSealsOneMessage) {
    using u = nonce_use;
    using r = nonce_refusal;
    EXPECT_EQ(u::fresh, nonce_given(false));
    EXPECT_EQ(u::opening, nonce_given(true));
    const struct {
        u use;
        r sealing;
        bool first_output;
        u restarted;
        u restarted_on_repeat;
        u copied;
    } rows[] = {
        {u::none, r::not_set, false, u::none, u::none, u::none},
        {u::fresh, r::none, true, u::fresh, u::spent, u::copied},
        {u::sealing, r::none, false, u::spent, u::spent, u::copied},
        {u::spent, r::spent, false, u::spent, u::spent, u::spent},
        {u::copied, r::copied, false, u::copied, u::copied, u::copied},
        {u::opening, r::opening, false, u::opening, u::opening, u::opening},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.use));
        EXPECT_EQ(row.sealing, may_seal(row.use));
        EXPECT_EQ(row.first_output, starts_sealing(row.use));
        EXPECT_EQ(row.restarted, after_restart(row.use, false));
        // Only a fresh nonce is compared with the last one spent.
        const u repeated = row.use == u::fresh ? row.restarted_on_repeat : row.restarted;
        EXPECT_EQ(repeated, after_restart(row.use, row.use == u::fresh));
        EXPECT_EQ(row.copied, of_copy(row.use));
    }
}

// The calls that come in pairs or groups in the table of families come
// together: a split's skip with its alignment, a join with what it keeps,
// the authenticated calls with the tag's length; and a mode's facts agree
// with its family's calls.
TEST(FamilyTable, CallsComeInTheirGroups) {
    for (const family_info& row : family_table) {
        SCOPED_TRACE(static_cast<int>(row.family));
        EXPECT_EQ(row.skip == nullptr, row.alignment == nullptr);
        EXPECT_EQ(row.join == nullptr, row.keep_join == nullptr);
        EXPECT_TRUE(row.join == nullptr || row.skip != nullptr);
        EXPECT_EQ(row.aead == nullptr, row.add_aad == nullptr);
        EXPECT_TRUE(row.aead != nullptr || (row.aead_finish == nullptr && row.nonce_mark == nullptr));
    }
    for (std::size_t i = 0; i < mode_count; ++i) {
        const mode_info& m = mode_table[i];
        const family_info& row = family_row(m.family);
        SCOPED_TRACE(m.name);
        EXPECT_EQ(static_cast<std::size_t>(m.mode), i);
        EXPECT_TRUE(!(m.splits_encrypting || m.splits_decrypting) || row.skip != nullptr);
        EXPECT_EQ(m.tag_max != 0, row.aead != nullptr);
        EXPECT_TRUE(!m.seals_once || row.nonce_mark != nullptr);
        EXPECT_EQ(m.two_keys, row.second_key != nullptr);
    }
}

// The words of a row's sizes, which the refusals print, name its smallest
// and largest size (a missing text printed "(null)").
TEST(ModeTable, TheSizesInWordsAreTheRowsSizes) {
    const auto says = [](const char* text, std::size_t n) {
        return text != nullptr && std::string(text).find(std::to_string(n)) != std::string::npos;
    };
    for (std::size_t i = 0; i < mode_count; ++i) {
        const mode_info& m = mode_table[i];
        SCOPED_TRACE(m.name);
        EXPECT_TRUE(says(m.key_lengths, m.key_min) && says(m.key_lengths, m.key_max));
        if (m.tag_max != 0) {
            EXPECT_TRUE(says(m.tag_lengths, m.tag_min) && says(m.tag_lengths, m.tag_max));
        }
    }
}
