// QUILLON::Cipher#update and crypt_sectors, and the work of a large one
// without the interpreter lock: in slices, with a stop request at each and the
// interrupts checked between calls, the input and a caller's buffer
// locked, and the cipher's state moved on only once the whole output is
// the caller's.
#include "cipher_object.h"

#include <ruby/encoding.h>
#include <ruby/thread.h>

#include <unistd.h>

#include <cstring>
#include <new>

#include "arguments.h"
#include "secure_wipe.h"
#include "worker_pool.h"

namespace quillon {

namespace {

// Without the lock, update looks for a stop request after each slice: a
// fraction of a millisecond of work, in the modes with one block operation
// per byte too.
constexpr std::size_t slice_bytes = 128 * 1024;
constexpr std::size_t byte_feedback_slice_bytes = slice_bytes / block_length;
// Each call without the lock covers at most this much, a few milliseconds
// of work, and the interpreter's interrupts are checked after each: a signal
// that only set the main thread's trap flag, with no thread to run the
// unblocking function, is seen at the next check.
constexpr std::size_t call_bytes = 1024 * 1024;
constexpr std::size_t byte_feedback_call_bytes = call_bytes / block_length;

// With threads: pieces of this size, each a fraction of a millisecond of
// work, taken by the threads as they are free; from split_from up.
constexpr std::size_t piece_bytes = 64 * 1024;
constexpr long split_from = 256 * 1024;

// The pool threads that join the caller's.
unsigned helpers_of(const cipher_object* c) {
    return static_cast<unsigned>(c->threads < pool_threads_max ? c->threads : pool_threads_max) - 1U;
}

std::size_t slice_of(const mode_state& s) {
    return block_per_byte(s) ? byte_feedback_slice_bytes : slice_bytes;
}

std::size_t call_of(const mode_state& s) {
    return block_per_byte(s) ? byte_feedback_call_bytes : call_bytes;
}

// Piece i of the call now running, on any thread.
void update_piece(void* p, std::size_t i) {
    auto* c = static_cast<cipher_object*>(p);
    run_piece(*c->work, c->job->plan, i, c->job->in + c->job->done, c->job->out + c->job->written, *c->work_end,
              c->work_joins);
}

void sectors_piece(void* p, std::size_t i) {
    auto* c = static_cast<cipher_object*>(p);
    const std::size_t at = c->job->done + i * c->job->plan.piece;
    const std::size_t rest = c->job->limit - at;
    crypt_sectors(*c->work, c->job->in + at, rest < c->job->plan.piece ? rest : c->job->plan.piece, c->job->out + at,
                  c->job->first_sector + at / c->job->sector_size, c->job->sector_size);
}

// The call's bytes in pieces on the pool's threads and this one. A stop
// ends it after the pieces already taken: the job moves on by those, so
// that even signals more frequent than a call leave it making progress.
void run_split_call(cipher_object* c) {
    const std::size_t n = c->job->limit - c->job->done;
    if (c->job->sector_size != 0) {
        c->job->plan = split_plan{n, piece_bytes, piece_bytes, (n + piece_bytes - 1) / piece_bytes};
        const std::size_t ran = run_on_pool(c->job->plan.count, helpers_of(c), sectors_piece, c, c->job->stop);
        const std::size_t taken = ran == c->job->plan.count ? n : ran * piece_bytes;
        c->job->done += taken;
        c->job->written += taken;
        return;
    }
    c->job->plan = plan_split(*c->work, n, piece_bytes);
    const std::size_t ran = run_on_pool(c->job->plan.count, helpers_of(c), update_piece, c, c->job->stop);
    if (ran > 0) {
        const std::size_t taken = join_pieces(*c->work_end, *c->work, c->job->plan, ran, c->job->in + c->job->done,
                                              c->work_joins);
        const std::size_t output = update_length(*c->work, taken);
        copy_state(*c->work, *c->work_end);
        c->job->done += taken;
        c->job->written += output;
    }
}

// Without the lock: slices of the job, until it reaches its limit or an
// interrupt asks for the lock back.
void* run_slices(void* p) {
    auto* c = static_cast<cipher_object*>(p);
    if (c->job->split) {
        run_split_call(c);
        scrub_stack();
        return nullptr;
    }
    const std::size_t slice = slice_of(*c->work);
    while (c->job->done < c->job->limit && !c->job->stop.load(std::memory_order_acquire)) {
        const std::size_t rest = c->job->limit - c->job->done;
        std::size_t n = rest < slice ? rest : slice;
        std::size_t produced = n;
        if (c->job->siv) {
            n = siv_text_step(*c->work, c->job->in, c->job->out, c->job->length, c->job->done, n, &produced);
        } else if (c->job->sector_size != 0) {
            crypt_sectors(*c->work, c->job->in + c->job->done, n, c->job->out + c->job->written,
                          c->job->first_sector + c->job->done / c->job->sector_size, c->job->sector_size);
        } else {
            produced = update_length(*c->work, n);
            update(*c->work, c->job->in + c->job->done, n, c->job->out + c->job->written);
        }
        c->job->done += n;
        c->job->written += produced;
    }
    scrub_stack();
    return nullptr;
}

// The unblocking function: Thread#raise, Thread#kill, Timeout and signals
// call it from another thread.
void stop_job(void* p) {
    static_cast<cipher_object*>(p)->job->stop.store(true, std::memory_order_release);
}

// Each raise from here leaves the job not complete, so that end_job changes
// nothing. The interrupts are checked after the last call too: one that
// came while it ran is raised before the commit, not after the work.
VALUE run_job(VALUE p) {
    auto* c = reinterpret_cast<cipher_object*>(p);
    copy_state(*c->work, *c->state);
    if (c->job->siv) {
        siv_start_text(*c->work, c->tag);
    }
    if (c->job->length <= slice_of(*c->work)) {
        // A single slice ends as soon as an interrupt could: it goes without
        // an unblocking function, whose registration wakes the interpreter's
        // timer thread and cost a 64 KiB update a fifth of its time. The
        // call checks the interrupts on its way back.
        c->job->limit = c->job->length;
        rb_thread_call_without_gvl(run_slices, c, nullptr, nullptr);
    }
    // With threads, a call covers as much for each as one thread's call.
    const std::size_t per_call = call_of(*c->work) * (c->job->split ? helpers_of(c) + 1U : 1U);
    while (c->job->done < c->job->length) {
        const std::size_t rest = c->job->length - c->job->done;
        c->job->limit = c->job->done + (rest < per_call ? rest : per_call);
        c->job->stop.store(false, std::memory_order_release);
        // Returns without running the slices while an interrupt is pending.
        rb_thread_call_without_gvl2(run_slices, c, stop_job, c);
        rb_thread_check_ints();
    }
    c->job->complete = true;
    return Qnil;
}

VALUE end_job(VALUE p) {
    auto* c = reinterpret_cast<cipher_object*>(p);
    if (c->job->complete) {
        copy_state(*c->state, *c->work);
        if (seals_once(c) && !c->state->decrypt && c->job->written > 0) {
            spend_nonce(c);
        }
    } else {
        // The caller never sees this output.
        secure_wipe(string_buffer(c->job->output), c->job->written);
    }
    free_work(c);
    if (c->job->output_locked) {
        rb_str_unlocktmp(c->job->output);
        if (!c->job->complete) {
            rb_str_set_len(c->job->output, 0);
        }
    } else if (c->job->complete) {
        rb_obj_reveal(c->job->output, rb_cString);
    }
    let_go(&c->job->input);
    c->job->output = Qnil;
    c->busy = false;
    return Qnil;
}


// From unlocked_from up: the work runs without the interpreter lock. The
// input is locked, so that other threads cannot change or free it
// meanwhile, unless it is frozen, which already keeps it as it is, so that
// several threads may work on one frozen String at once. A String that
// another thread has locked is copied whole, now, while this thread holds
// the interpreter lock. A buffer of the caller's is locked for the job too;
// a String of update's own is hidden from ObjectSpace until it is returned,
// since a program that found it could free its memory under the job.
//
// An interrupt raises through this frame and the caller's, so neither may
// hold an addressable local (an RB_GC_GUARD is one): the sanitizers would
// keep its stale poison. The receiver is kept alive by the caller.
VALUE update_unlocked(cipher_object* c, VALUE data, VALUE out, bool own_output, std::uint64_t first_sector = 0,
                      std::size_t sector_size = 0, bool siv = false) {
    const long n = string_length(data);
    // Before the input is locked, since the allocation may raise. One left
    // by a call that raised below holds no key material yet, and is used.
    if (c->work == nullptr) {
        c->work = new (ruby_xmalloc(sizeof(mode_state))) mode_state();
    }
    if (c->job == nullptr) {
        c->job = new (ruby_xmalloc(sizeof(update_job))) update_job{};
    }
    const bool split = !siv && c->threads > 1 && n >= split_from && (sector_size != 0 || splits(*c->state));
    if (split && c->work_end == nullptr) {
        c->work_end = new (ruby_xmalloc(sizeof(mode_state))) mode_state();
    }
    const std::size_t joins = block_length * (call_of(*c->state) * (helpers_of(c) + 1U) / piece_bytes + 2);
    if (split && c->work_joins_length < joins) {
        if (c->work_joins != nullptr) {
            ruby_xfree(c->work_joins);  // wiped at the end of the job that used it
            c->work_joins = nullptr;
            c->work_joins_length = 0;
        }
        c->work_joins = static_cast<unsigned char*>(ruby_xmalloc(joins));
        c->work_joins_length = joins;
    }
    hold_input(&c->job->input, data, n, eCipherError);
    if (!own_output) {
        rb_str_locktmp(out);  // cannot fail: update_buffer made it modifiable
    }
    c->busy = true;
    c->busy_in = fork_generation();
    c->job->output = out;
    c->job->output_locked = !own_output;
    c->job->in = c->job->input.bytes;
    c->job->out = string_buffer(out);
    // SIV's encryption takes two passes over the input.
    c->job->length = siv ? siv_pass_length(*c->state, static_cast<std::size_t>(n)) : static_cast<std::size_t>(n);
    c->job->siv = siv;
    c->job->limit = 0;
    c->job->done = 0;
    c->job->written = 0;
    c->job->complete = false;
    c->job->first_sector = first_sector;
    c->job->sector_size = sector_size;
    c->job->split = split;
    rb_ensure(run_job, reinterpret_cast<VALUE>(c), end_job, reinterpret_cast<VALUE>(c));
    return out;
}

// Key wrap: the whole input in one frame that cannot raise: whether it
// checked, and the bytes written.
struct wrapped {
    refusal said;
    std::size_t written;
};

QUILLON_NOINLINE wrapped run_key_wrap(cipher_object* c, VALUE data, VALUE out) noexcept {
    std::size_t written = 0;
    const refusal said = wrap_whole(*c->state, string_bytes(data), static_cast<std::size_t>(string_length(data)),
                                    string_buffer(out), &written);
    return wrapped{said, written};
}

// Key wrap's update: the whole input, once, with the interpreter lock (a
// wrapped key is small). It may raise, so it holds no addressable local,
// and stays out of update's frame, through which interrupts raise.
QUILLON_NOINLINE VALUE wrap_update(cipher_object* c, VALUE data, VALUE buffer) {
    const auto n = static_cast<std::size_t>(string_length(data));
    refuse(c, check_update(*c->state, n, true), static_cast<long long>(n));
    const std::size_t produced = wrap_length(*c->state, n);
    const VALUE out = buffer == Qnil ? rb_str_new(nullptr, static_cast<long>(produced))
                                     : update_buffer(buffer, data, produced);
    const wrapped result = run_key_wrap(c, data, out);
    scrub_stack();
    rb_str_set_len(out, static_cast<long>(result.written));
    refuse(c, result.said);
    return out;
}

}  // namespace

namespace {

VALUE lock_string(VALUE s) {
    return rb_str_locktmp(s);
}

// False if another thread has the string locked already.
QUILLON_NOINLINE bool try_lock(VALUE s) noexcept {
    int refused = 0;
    rb_protect(lock_string, s, &refused);
    if (refused != 0) {
        rb_set_errinfo(Qnil);
    }
    return refused == 0;
}

}  // namespace

void hold_input(held_input* h, VALUE data, long n, VALUE error) {
    h->use = input_use::frozen;
    h->copy = nullptr;
    if (!OBJ_FROZEN(data)) {
        h->use = try_lock(data) ? input_use::locked : input_use::copied;
    }
    // Only for an input that another thread holds locked, so that a raise
    // here leaves nothing locked. The refused lock made an exception, whose
    // initialize may be any Ruby code: the input may have changed since its
    // length was read.
    if (h->use == input_use::copied) {
        h->copy = static_cast<unsigned char*>(ruby_xmalloc(static_cast<std::size_t>(n)));
        if (string_length(data) != n) {
            ruby_xfree(h->copy);
            h->copy = nullptr;
            h->use = input_use::frozen;
            rb_raise(error, "the input of update was changed by another thread");
        }
        std::memcpy(h->copy, string_bytes(data), static_cast<std::size_t>(n));
    }
    h->string = data;
    h->length = static_cast<std::size_t>(n);
    h->bytes = h->copy != nullptr ? h->copy : string_bytes(data);
}

void let_go(held_input* h) {
    if (h->copy != nullptr) {
        secure_wipe(h->copy, h->length);
        ruby_xfree(h->copy);
        h->copy = nullptr;
    }
    if (h->use == input_use::locked) {
        h->use = input_use::frozen;
        rb_str_unlocktmp(h->string);
    }
    h->string = Qnil;
}

VALUE siv_unlocked(cipher_object* c, VALUE data, VALUE out, bool own_output) {
    if (own_output) {
        rb_obj_hide(out);
    }
    return update_unlocked(c, data, out, own_output, 0, 0, true);
}

// The caller's buffer, made ready for produced bytes of output: it must
// not be the input, and must be a String that may change.
VALUE final_output(VALUE buffer, std::size_t room) {
    // (rb_str_new): ruby.h's macro would make a static String of nullptr.
    return NIL_P(buffer) ? (rb_str_new)(nullptr, static_cast<long>(room)) : update_buffer(buffer, Qnil, room);
}

VALUE update_buffer(VALUE buffer, VALUE data, std::size_t produced) {
    if (buffer == data) {
        rb_raise(rb_eArgError, "the buffer must not be the input");
    }
    rb_str_modify(buffer);
    rb_str_resize(buffer, static_cast<long>(produced));
    rb_enc_associate_index(buffer, rb_ascii8bit_encindex());
    return buffer;
}

/*
 * call-seq: threads = count
 *
 * The threads that one large #update or #crypt_sectors may use, the
 * caller's included: 1 (the default) or more. From 256 KiB up the work is
 * cut into pieces of 64 KiB that the threads take as they are free, in the
 * modes whose blocks do not wait for each other: ECB, CTR, GCM, XTS (and
 * its sectors), OCB, and the decryption of CBC, CFB and CFB-8. The output is
 * byte for byte what one thread gives, and interrupts end it as they end
 * the one-thread update. The other modes, whose every block needs the one
 * before, ignore it. The threads are the gem's own, named quillon-worker,
 * shared by every cipher, made on first use and ended after two seconds
 * without work; a child of fork makes its own. A copy takes the count.
 * An Integer (TypeError otherwise); an update uses at most THREADS_MAX
 * (64) of them, whatever the count. See Cipher.threads.
 */
VALUE cipher_set_threads(VALUE self, VALUE count) {
    // An Integer only: NUM2LONG would truncate 1.9 to 1.
    if (!RB_INTEGER_TYPE_P(count)) {
        rb_raise(rb_eTypeError, "threads must be an Integer, not %" PRIsVALUE, rb_obj_class(count));
    }
    const long n = NUM2LONG(count);
    cipher_object* c = writable(self);
    if (n < 1) {
        rb_raise(rb_eArgError, "threads must be 1 or more, not %ld", n);
    }
    c->threads = n;
    return count;
}

/*
 * call-seq: threads -> Integer
 *
 * What #threads= set: 1 by default.
 */
VALUE cipher_threads(VALUE self) {
    return LONG2NUM(idle(self)->threads);
}

/*
 * call-seq: QUILLON::Cipher.threads -> Integer
 *
 * The cores that this process may run on (its CPU affinity): the most
 * that #threads= can put to use.
 */
VALUE cipher_s_threads(VALUE) {
    return UINT2NUM(usable_cores());
}

/*
 * :nodoc:
 * What crypt_sectors calls once its arguments are converted.
 */
VALUE cipher_sectors(VALUE self, VALUE data, VALUE first, VALUE size) {
    data = rb_str_to_str(data);
    const std::uint64_t first_sector = NUM2ULL(first);
    const long sector_size = NUM2LONG(size);
    cipher_object* c = writable(self);
    const long n = string_length(data);
    const refusal said = check_sectors(*c->state, sector_size, n);
    if (said == refusal::sectors_not_xts) {
        raise_refusal(c, said);
    }
    if (!c->has_key) {
        rb_raise(eCipherError, "key not set");
    }
    refuse(c, said, sector_size, n);
    const VALUE out = rb_str_new(nullptr, n);
    if (n >= unlocked_from) {
        rb_obj_hide(out);
        return update_unlocked(c, data, out, true, first_sector, static_cast<std::size_t>(sector_size));
    }
    crypt_sectors(*c->state, string_bytes(data), static_cast<std::size_t>(n), string_buffer(out), first_sector,
                  static_cast<std::size_t>(sector_size));
    scrub_stack();
    return out;
}

/*
 * call-seq:
 *   update(data) -> String
 *   update(data, buffer) -> buffer
 *
 * Encrypts or decrypts +data+ and returns what is ready: in the stream
 * modes as many bytes as given, in ECB and CBC whole blocks, less, in
 * decryption with padding, the last block, which #final checks. Any chunk
 * sizes give what one call on the whole input would. With +buffer+, a
 * String, the output goes there instead (resized, made binary) and
 * +buffer+ is returned: a stream read in pieces then needs no new String
 * per piece.
 *
 * From 64 KiB up the work runs without the interpreter lock, +data+ locked
 * against changes unless it is frozen (one that another thread holds
 * locked is copied first); Thread#raise, Thread#kill, Timeout and signals
 * interrupt it within a few milliseconds, and an interrupted call leaves
 * the cipher as it was (and +buffer+ empty). An interrupt in the last
 * microseconds, after the work, is raised in the caller: the cipher has
 * moved on and the output is in +buffer+, if given. Raises
 * QUILLON::CipherError before a key, or an IV where the mode needs one, is
 * set, after #final until #reset, while another update on the cipher runs,
 * in GCM, EAX, CCM and OCB for output under a nonce that may not seal (see
 * #iv=), in GCM past 2^36 - 32 bytes of one message, in CCM before
 * #ccm_data_len= and past it. OCB gives whole blocks and #final the rest.
 * SIV takes the whole message in one update, with the lock; in decryption
 * after #auth_tag=, and it raises QUILLON::Cipher::AuthTagError, returning
 * nothing, for a forgery.
 */
VALUE cipher_update(int argc, VALUE* argv, VALUE self) {
    rb_check_arity(argc, 1, 2);
    const VALUE data = rb_str_to_str(argv[0]);
    const VALUE buffer = argc == 2 ? rb_str_to_str(argv[1]) : Qnil;
    cipher_object* c = ready(self);
    const long n = string_length(data);
    if (info_of(c->state->mode).whole_message) {
        return is_aead(c) ? siv_update(c, data, buffer) : wrap_update(c, data, buffer);
    }
    if (c->checked_in_update) {
        raise_refusal(c, refusal::ccm_complete);
    }
    refuse(c, check_update(*c->state, static_cast<std::size_t>(n), c->expected_tag_length != 0));
    const bool checks_ccm_tag = c->state->decrypt && completes_message(*c->state, static_cast<std::size_t>(n));
    const std::size_t produced = update_length(*c->state, static_cast<std::size_t>(n));
    const bool own_output = buffer == Qnil;
    const VALUE out =
        own_output ? rb_str_new(nullptr, static_cast<long>(produced)) : update_buffer(buffer, data, produced);
    if (n >= unlocked_from) {
        if (own_output) {
            rb_obj_hide(out);
        }
        update_unlocked(c, data, out, own_output);
        return checks_ccm_tag ? ccm_check_in_update(c, out) : out;
    }
    if (seals_once(c) && !c->state->decrypt && produced > 0) {
        spend_nonce(c);
    }
    update(*c->state, string_bytes(data), static_cast<std::size_t>(n), string_buffer(out));
    scrub_after_blocks(c, static_cast<std::size_t>(n));
    return checks_ccm_tag ? ccm_check_in_update(c, out) : out;
}


}  // namespace quillon
