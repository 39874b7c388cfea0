#include "mode_state.h"

#include <cstring>

#include "constant_time.h"

namespace quillon {

mode_common::mode_common() noexcept
    : enc(), dec(), iv(), mode(mode_of_operation::ecb), order(word_order::big), decrypt(false), padding(true) {}

mode_common::~mode_common() {
    secure_wipe(iv, sizeof iv);
}

key_state load_key(const mode_common& s, const unsigned char* key) noexcept {
    return s.order == word_order::little ? load_key_le(key) : load_key(key);
}

mode_state::mode_state() noexcept {
    secure_wipe(&part, sizeof part);
}

mode_state::~mode_state() {
    secure_wipe(&part, sizeof part);
}

void set_mode(mode_state& s, mode_of_operation m, word_order order) noexcept {
    s.mode = m;
    s.order = order;
    secure_wipe(&s.part, sizeof s.part);
    if (info_of(m).family == mode_family::gcm) {
        s.part.gcm.nonce_length = info_of(m).iv_length;
    }
}

void restart(mode_state& s) noexcept {
    switch (family_of(s)) {
        case mode_family::block:
            block_restart(s, s.part.block);
            break;
        case mode_family::stream:
            stream_restart(s, s.part.stream);
            break;
        case mode_family::byte_feedback:
            byte_feedback_restart(s, s.part.bytes);
            break;
        case mode_family::gcm:
            gcm_restart(s, s.part.gcm);
            break;
        case mode_family::xts:
            xts_restart(s, s.part.xts);
            break;
        case mode_family::key_wrap:
            s.part.wrap.done = false;
            break;
    }
}

void copy_state(mode_state& to, const mode_state& from) noexcept {
    std::memcpy(to.enc.Km, from.enc.Km, sizeof to.enc.Km);
    std::memcpy(to.enc.Kr, from.enc.Kr, sizeof to.enc.Kr);
    std::memcpy(to.dec.Km, from.dec.Km, sizeof to.dec.Km);
    std::memcpy(to.dec.Kr, from.dec.Kr, sizeof to.dec.Kr);
    std::memcpy(to.iv, from.iv, sizeof to.iv);
    to.mode = from.mode;
    to.order = from.order;
    to.decrypt = from.decrypt;
    to.padding = from.padding;
    // Every family's state is plain bytes and numbers.
    std::memcpy(static_cast<void*>(&to.part), &from.part, sizeof to.part);
}

std::size_t update_length(const mode_state& s, std::size_t n) noexcept {
    switch (family_of(s)) {
        case mode_family::block:
            return block_update_length(s, s.part.block, n);
        case mode_family::xts:
            return xts_update_length(s.part.xts, n);
        default:
            return n;
    }
}

void update(mode_state& s, const unsigned char* in, std::size_t n, unsigned char* out) noexcept {
    switch (family_of(s)) {
        case mode_family::block:
            block_update(s, s.part.block, in, n, out);
            break;
        case mode_family::stream:
            stream_update(s, s.part.stream, in, n, out);
            break;
        case mode_family::byte_feedback:
            byte_feedback_update(s, s.part.bytes, in, n, out);
            break;
        case mode_family::gcm:
            gcm_update(s, s.part.gcm, in, n, out);
            break;
        case mode_family::xts:
            xts_update(s, s.part.xts, in, n, out);
            break;
        case mode_family::key_wrap:
            break;  // key_wrap, in one call
    }
}

final_status finish(mode_state& s, unsigned char* out, std::size_t* written) noexcept {
    *written = 0;
    switch (family_of(s)) {
        case mode_family::block:
            return block_finish(s, s.part.block, out, written);
        case mode_family::gcm:
            gcm_finish(s.part.gcm);
            return final_status::ok;
        case mode_family::xts:
            return xts_finish(s, s.part.xts, out, written);
        case mode_family::stream:
        case mode_family::byte_feedback:
        case mode_family::key_wrap:
            break;
    }
    return final_status::ok;
}

}  // namespace quillon
