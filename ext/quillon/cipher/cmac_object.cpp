// QUILLON::CMAC's native object, shaped like OpenSSL::HMAC: a CMAC (NIST
// SP 800-38B) with CAST-256, defined when require "quillon/cmac" asks. The
// Ruby half (lib/quillon/cmac.rb) adds hexdigest, << and the one-call forms.
// As in the cipher's calls, a frame that may raise holds no addressable
// locals, and the frames that hold key material cannot raise.
#include <ruby.h>
#include <ruby/thread.h>

#include <atomic>
#include <cstring>
#include <new>

#include "arguments.h"
#include "constant_time.h"
#include "held_input.h"
#include "mac_chain.h"
#include "secure_wipe.h"
#include "worker_pool.h"

namespace quillon {

VALUE define_cmac(VALUE);

namespace {

// From this size up, update runs without the interpreter lock, in slices
// with a stop request at each, in calls after each of which the
// interrupts are checked, as Cipher#update.
constexpr std::size_t unlocked_from = 64 * 1024;
constexpr std::size_t slice_bytes = 128 * 1024;
constexpr std::size_t call_bytes = 1024 * 1024;

// An update without the lock works on a copy of the chain, which becomes
// the object's only once the whole input has gone through: an interrupted
// call changes nothing.
struct cmac_job {
    mac_chain chain;
    held_input input{Qnil, input_use::frozen, nullptr, 0, nullptr};  // as Cipher#update holds it
    std::size_t done;
    std::size_t limit;
    bool complete;
    std::atomic<bool> stop;
};

struct cmac_object {
    subkey_schedule enc;
    cmac_keys keys;
    mac_chain chain;
    bool has_key;
    bool busy;
    unsigned long busy_in;  // the fork generation that set busy
    cmac_job* job;
};

void cmac_mark(void* p) {
    const auto* m = static_cast<cmac_object*>(p);
    if (m->job != nullptr) {
        rb_gc_mark(m->job->input.string);
    }
}

void cmac_free(void* p) {
    auto* m = static_cast<cmac_object*>(p);
    if (m->job != nullptr) {
        secure_wipe(m->job, sizeof *m->job);
        ruby_xfree(m->job);
    }
    m->~cmac_object();
    secure_wipe(m, sizeof *m);
    ruby_xfree(m);
}

std::size_t cmac_size(const void* p) {
    return sizeof(cmac_object) + (static_cast<const cmac_object*>(p)->job != nullptr ? sizeof(cmac_job) : 0);
}

const rb_data_type_t cmac_type = {
    "QUILLON::CMAC",
    {cmac_mark, cmac_free, cmac_size, nullptr, {nullptr}},
    nullptr,
    nullptr,
    RUBY_TYPED_FREE_IMMEDIATELY,
};

VALUE cmac_alloc(VALUE klass) {
    const VALUE self = rb_data_typed_object_wrap(klass, nullptr, &cmac_type);
    RTYPEDDATA_DATA(self) = new (ruby_xmalloc(sizeof(cmac_object))) cmac_object{};
    return self;
}

cmac_object* cmac_of(VALUE self) {
    return static_cast<cmac_object*>(rb_check_typeddata(self, &cmac_type));
}

cmac_object* keyed(VALUE self) {
    cmac_object* m = cmac_of(self);
    if (!m->has_key) {
        rb_raise(rb_eRuntimeError, "CMAC not initialized!");
    }
    if (m->busy) {
        if (m->busy_in != fork_generation()) {
            // The parent's thread that ran it does not exist here.
            let_go(&m->job->input);
            rb_raise(rb_eRuntimeError, "the process forked while another thread ran update on this CMAC: "
                                       "its state is lost here; make a new one");
        }
        rb_raise(rb_eRuntimeError, "the CMAC is in use by an update that has not returned");
    }
    return m;
}

cmac_object* writable_cmac(VALUE self) {
    rb_check_frozen(self);
    return keyed(self);
}

cmac_object* blank_cmac(VALUE self) {
    rb_check_frozen(self);
    cmac_object* m = cmac_of(self);
    if (m->has_key) {
        rb_raise(rb_eRuntimeError, "CMAC already initialized!");
    }
    return m;
}

QUILLON_NOINLINE void cmac_key(cmac_object* m, const unsigned char* key, std::size_t length) noexcept {
    unsigned char padded[32] = {};
    std::memcpy(padded, key, length);
    key_state kappa = load_key(padded);
    subkey_schedule unused;
    build_schedules(kappa, m->enc, unused);
    secure_wipe(&kappa, sizeof kappa);
    secure_wipe(padded, sizeof padded);
    cmac_subkeys(m->enc, m->keys);
    chain_start(m->chain);
    m->has_key = true;
}

QUILLON_NOINLINE void cmac_absorb(cmac_object* m, const unsigned char* data, std::size_t n) noexcept {
    chain_absorb(m->enc, m->chain, data, n);
}

QUILLON_NOINLINE VALUE cmac_to_string(const cmac_object* m) noexcept {
    unsigned char mac[block_length];
    cmac_final(m->enc, m->keys, m->chain, mac);
    const VALUE result = new_string_protected(mac, block_length);
    secure_wipe(mac, sizeof mac);
    return result;
}

QUILLON_NOINLINE bool cmac_matches(const cmac_object* m, const unsigned char* tag, std::size_t n) noexcept {
    unsigned char mac[block_length];
    cmac_final(m->enc, m->keys, m->chain, mac);
    const std::uint32_t same = ct_equal(mac, tag, n);
    secure_wipe(mac, sizeof mac);
    return declassify(same) != 0;
}

/*
 * call-seq: new(key) -> cmac
 *
 * A CMAC under +key+, an RFC 2612 key of 16, 20, 24, 28 or 32 bytes
 * (ArgumentError otherwise), over no data yet.
 */
VALUE cmac_initialize(VALUE self, VALUE key) {
    key = rb_str_to_str(key);
    cmac_object* m = blank_cmac(self);
    const long n = string_length(key);
    if (n < 16 || n > 32 || n % 4 != 0) {
        rb_raise(rb_eArgError, "key must be 16, 20, 24, 28 or 32 bytes, not %ld", n);
    }
    cmac_key(m, string_bytes(key), static_cast<std::size_t>(n));
    scrub_stack();
    return self;
}

/* :nodoc: dup and clone: the copy goes on from the same point. */
VALUE cmac_initialize_copy(VALUE self, VALUE other) {
    cmac_object* to = blank_cmac(self);
    const cmac_object* from = keyed(other);
    std::memcpy(to->enc.Km, from->enc.Km, sizeof to->enc.Km);
    std::memcpy(to->enc.Kr, from->enc.Kr, sizeof to->enc.Kr);
    to->keys = from->keys;
    to->chain = from->chain;
    to->has_key = true;
    return self;
}

void* absorb_slices(void* p) {
    auto* m = static_cast<cmac_object*>(p);
    cmac_job& j = *m->job;
    while (j.done < j.limit && !j.stop.load(std::memory_order_acquire)) {
        const std::size_t rest = j.limit - j.done;
        const std::size_t n = rest < slice_bytes ? rest : slice_bytes;
        chain_absorb(m->enc, j.chain, j.input.bytes + j.done, n);
        j.done += n;
    }
    scrub_stack();
    return nullptr;
}

void stop_absorbing(void* p) {
    static_cast<cmac_object*>(p)->job->stop.store(true, std::memory_order_release);
}

VALUE run_cmac_job(VALUE p) {
    auto* m = reinterpret_cast<cmac_object*>(p);
    cmac_job& j = *m->job;
    while (j.done < j.input.length) {
        const std::size_t rest = j.input.length - j.done;
        j.limit = j.done + (rest < call_bytes ? rest : call_bytes);
        j.stop.store(false, std::memory_order_release);
        rb_thread_call_without_gvl2(absorb_slices, m, stop_absorbing, m);
        rb_thread_check_ints();
    }
    j.complete = true;
    return Qnil;
}

VALUE end_cmac_job(VALUE p) {
    auto* m = reinterpret_cast<cmac_object*>(p);
    cmac_job& j = *m->job;
    if (j.complete) {
        m->chain = j.chain;
    }
    secure_wipe(&j.chain, sizeof j.chain);
    let_go(&j.input);
    m->busy = false;
    return Qnil;
}

// The input held for the job as Cipher#update holds it.
void absorb_unlocked(cmac_object* m, VALUE data) {
    if (m->job == nullptr) {
        m->job = new (ruby_xmalloc(sizeof(cmac_job))) cmac_job{};
    }
    hold_input(&m->job->input, data, string_length(data), rb_eRuntimeError);
    cmac_job& j = *m->job;
    j.chain = m->chain;
    j.done = 0;
    j.limit = 0;
    j.complete = false;
    m->busy = true;
    m->busy_in = fork_generation();
    rb_ensure(run_cmac_job, reinterpret_cast<VALUE>(m), end_cmac_job, reinterpret_cast<VALUE>(m));
}

/*
 * call-seq: update(data) -> self
 *
 * More data, in any pieces: the MAC is that of their concatenation. From
 * 64 KiB up it runs without the interpreter lock, +data+ locked against
 * changes unless frozen, and interrupts end it within a few milliseconds,
 * leaving the MAC as it was.
 */
VALUE cmac_update(VALUE self, VALUE data) {
    data = rb_str_to_str(data);
    cmac_object* m = writable_cmac(self);
    if (static_cast<std::size_t>(string_length(data)) >= unlocked_from) {
        absorb_unlocked(m, data);
        return self;
    }
    cmac_absorb(m, string_bytes(data), static_cast<std::size_t>(string_length(data)));
    scrub_stack();
    return self;
}

/*
 * call-seq: digest -> String
 *
 * The 16-byte CMAC of the data so far; more may follow.
 */
VALUE cmac_digest(VALUE self) {
    const VALUE result = cmac_to_string(keyed(self));
    scrub_stack();
    return unless_raised(result);
}

/*
 * call-seq: verify(tag) -> true or false
 *
 * Whether +tag+, 4 to 16 bytes, is the CMAC of the data so far or its
 * first bytes, compared in constant time. ArgumentError for another
 * length.
 */
VALUE cmac_verify(VALUE self, VALUE tag) {
    tag = rb_str_to_str(tag);
    const cmac_object* m = keyed(self);
    const long n = string_length(tag);
    if (n < 4 || n > static_cast<long>(block_length)) {
        rb_raise(rb_eArgError, "tag length must be 4 to 16 bytes, not %ld", n);
    }
    const bool same = cmac_matches(m, string_bytes(tag), static_cast<std::size_t>(n));
    scrub_stack();
    return same ? Qtrue : Qfalse;
}

/*
 * call-seq: reset -> self
 *
 * Back to no data, under the same key.
 */
VALUE cmac_reset(VALUE self) {
    chain_start(writable_cmac(self)->chain);
    return self;
}

}  // namespace

/* :nodoc: QUILLON::CMAC, for require "quillon/cmac". */
VALUE define_cmac(VALUE) {
    VALUE mQUILLON = rb_define_module("QUILLON");
    if (rb_const_defined_at(mQUILLON, rb_intern("CMAC"))) {
        return rb_const_get_at(mQUILLON, rb_intern("CMAC"));
    }
    // Each method touches only its object.
    rb_ext_ractor_safe(true);
    /* CMAC (NIST SP 800-38B, RFC 4493) with CAST-256: see lib/quillon/cmac.rb. */
    VALUE cCMAC = rb_define_class_under(mQUILLON, "CMAC", rb_cObject);
    rb_define_alloc_func(cCMAC, cmac_alloc);
    rb_define_method(cCMAC, "initialize", cmac_initialize, 1);
    rb_define_private_method(cCMAC, "initialize_copy", cmac_initialize_copy, 1);
    rb_define_method(cCMAC, "update", cmac_update, 1);
    rb_define_method(cCMAC, "digest", cmac_digest, 0);
    rb_define_method(cCMAC, "verify", cmac_verify, 1);
    rb_define_method(cCMAC, "reset", cmac_reset, 0);
    rb_ext_ractor_safe(false);
    return cCMAC;
}

}  // namespace quillon
