// Crypto++ and Botan as black-box peers for the benchmark, through their
// public mode interfaces only; never part of the gem.
#include <ruby.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#ifdef HAVE_CRYPTOPP
#include <cryptopp/cast.h>
#include <cryptopp/gcm.h>
#include <cryptopp/modes.h>
#endif
#ifdef HAVE_BOTAN
#include <botan/aead.h>
#include <botan/block_cipher.h>
#include <botan/cipher_mode.h>
#include <botan/secmem.h>
#include <botan/stream_cipher.h>
#endif

namespace {

// The pointers are borrowed, so whoever fills this in keeps the buffers alive for the run. key
// must hold 32 bytes, iv 16 (unread for ECB), and out as many as length.
struct job {
    std::string mode;
    bool decrypt;
    const unsigned char* key;
    const unsigned char* iv;
    const unsigned char* in;
    unsigned char* out;
    std::size_t length;
};

#ifdef HAVE_CRYPTOPP
// A new mode object for each run, so no chaining state or key carries over from the last one. ECB
// comes with with_iv false, since it has no IV to set.
template <class Mode>
void cryptopp_run(const job& j, bool with_iv) {
    Mode m;
    if (with_iv) {
        m.SetKeyWithIV(j.key, 32, j.iv, 16);
    } else {
        m.SetKey(j.key, 32);
    }
    m.ProcessData(j.out, j.in, j.length);
}

// M's two directions are separate types, so the runtime flag has to choose between two
// instantiations here.
template <template <class> class M>
void cryptopp_mode(const job& j, bool with_iv) {
    if (j.decrypt) {
        cryptopp_run<typename M<CryptoPP::CAST256>::Decryption>(j, with_iv);
    } else {
        cryptopp_run<typename M<CryptoPP::CAST256>::Encryption>(j, with_iv);
    }
}

// A mode outside this list, "gcm" among them, returns false, which peers_run turns into nil.
bool cryptopp(const job& j) {
    if (j.mode == "ecb") cryptopp_mode<CryptoPP::ECB_Mode>(j, false);
    else if (j.mode == "cbc") cryptopp_mode<CryptoPP::CBC_Mode>(j, true);
    else if (j.mode == "cfb") cryptopp_mode<CryptoPP::CFB_Mode>(j, true);
    else if (j.mode == "ofb") cryptopp_mode<CryptoPP::OFB_Mode>(j, true);
    else if (j.mode == "ctr") cryptopp_mode<CryptoPP::CTR_Mode>(j, true);
    else return false;
    return true;
}
#endif

#ifdef HAVE_BOTAN
bool botan(const job& j) {
    if (j.mode == "ecb") {
        // Botan 2 has no ECB mode object: the block cipher over many blocks is ECB.
        auto b = Botan::BlockCipher::create_or_throw("CAST-256");
        b->set_key(j.key, 32);
        if (j.decrypt) {
            // The count is in blocks, not bytes: 64 bytes are 4.
            b->decrypt_n(j.in, j.out, j.length / 16);
        } else {
            b->encrypt_n(j.in, j.out, j.length / 16);
        }
        return true;
    }
    // The interfaces below work in place, so the input is copied to the output first and the
    // caller's String stays as it was.
    std::memcpy(j.out, j.in, j.length);
    // Both modes XOR a keystream into the data, so one call serves either direction and decrypt is
    // not consulted.
    if (j.mode == "ofb" || j.mode == "ctr") {
        auto s = Botan::StreamCipher::create_or_throw(j.mode == "ofb" ? "OFB(CAST-256)" : "CTR-BE(CAST-256)");
        s->set_key(j.key, 32);
        s->set_iv(j.iv, 16);
        s->cipher1(j.out, j.length);
        return true;
    }
    const std::string name = j.mode == "cbc" ? "CAST-256/CBC/NoPadding" : "CAST-256/CFB";
    auto m = Botan::Cipher_Mode::create_or_throw(name, j.decrypt ? Botan::DECRYPTION : Botan::ENCRYPTION);
    m->set_key(j.key, 32);
    m->start(j.iv, 16);
    m->process(j.out, j.length);
    return true;
}
#endif

// QUILLON_PEERS.run(library, mode, decrypt, key, iv, data) -> String, or nil
// for a library that this build lacks.
VALUE peers_run(VALUE self, VALUE library, VALUE mode, VALUE decrypt, VALUE key, VALUE iv, VALUE data) {
    const std::string lib = StringValueCStr(library);
    StringValue(key);
    StringValue(iv);
    StringValue(data);
    const VALUE out = rb_str_new(nullptr, RSTRING_LEN(data));
    // A braced list is evaluated left to right, so mode's conversion, which may run Ruby code,
    // comes before any pointer is taken. The result is allocated earlier for the same reason: no
    // Ruby call falls between taking the pointers and using them.
    job j{StringValueCStr(mode),
          RTEST(decrypt),
          reinterpret_cast<const unsigned char*>(RSTRING_PTR(key)),
          reinterpret_cast<const unsigned char*>(RSTRING_PTR(iv)),
          reinterpret_cast<const unsigned char*>(RSTRING_PTR(data)),
          reinterpret_cast<unsigned char*>(RSTRING_PTR(out)),
          static_cast<std::size_t>(RSTRING_LEN(data))};
    bool done = false;
    // rb_raise leaves by longjmp, so the handler only copies the message; the raise waits until
    // the handler has ended and the C++ exception is gone.
    std::string error;
    try {
#ifdef HAVE_CRYPTOPP
        if (lib == "Crypto++") done = cryptopp(j);
#endif
#ifdef HAVE_BOTAN
        if (lib == "Botan") done = botan(j);
#endif
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) {
        rb_raise(rb_eRuntimeError, "%s: %s", lib.c_str(), error.c_str());
    }
    return done ? out : Qnil;
}

// A 64-byte message sealed from scratch, as a C++ program would: a new mode
// object, the key, the IV (GCM: a 12-byte nonce), the message, and GCM's
// 16-byte tag. Seconds for one, over count of them.
const unsigned char seal_key[32] = {1, 2, 3};
// GCM takes the first 12 bytes as its nonce, CBC all 16.
const unsigned char seal_iv[16] = {4, 5, 6};
const unsigned char seal_message[64] = {7, 8, 9};

#ifdef HAVE_CRYPTOPP
// out must hold 80 bytes: for GCM the ciphertext fills 0 to 63 and the tag 64 to 79. CBC writes
// just the first 64, as the message is four whole blocks and ProcessData adds no padding.
void cryptopp_seal(bool gcm, unsigned char* out) {
    if (gcm) {
        CryptoPP::GCM<CryptoPP::CAST256>::Encryption m;
        m.SetKeyWithIV(seal_key, 32, seal_iv, 12);
        m.EncryptAndAuthenticate(out, out + 64, 16, seal_iv, 12, nullptr, 0, seal_message, 64);
    } else {
        CryptoPP::CBC_Mode<CryptoPP::CAST256>::Encryption m;
        m.SetKeyWithIV(seal_key, 32, seal_iv, 16);
        m.ProcessData(out, seal_message, 64);
    }
}
#endif

#ifdef HAVE_BOTAN
void botan_seal(bool gcm, unsigned char* out) {
    auto m = Botan::Cipher_Mode::create_or_throw(gcm ? "CAST-256/GCM" : "CAST-256/CBC/NoPadding", Botan::ENCRYPTION);
    m->set_key(seal_key, 32);
    m->start(seal_iv, gcm ? 12 : 16);
    Botan::secure_vector<uint8_t> buffer(seal_message, seal_message + 64);
    // finish encrypts the buffer in place and, for GCM, appends the tag: 64 bytes become 80, while
    // unpadded CBC stays at 64. The copy is capped at 80, the size of the caller's array.
    m->finish(buffer);
    std::memcpy(out, buffer.data(), buffer.size() < 80 ? buffer.size() : 80);
}
#endif

// QUILLON_PEERS.seal_seconds(library, mode, count) -> Float, or nil.
VALUE peers_seal_seconds(VALUE self, VALUE library, VALUE mode, VALUE count) {
    const std::string lib = StringValueCStr(library);
    const bool gcm = std::string(StringValueCStr(mode)) == "gcm";
    const long n = NUM2LONG(count);
    unsigned char out[80];
    // Chosen before the clock starts, so the name comparisons are not timed; still null means no
    // such library in this build.
    void (*seal)(bool, unsigned char*) = nullptr;
#ifdef HAVE_CRYPTOPP
    if (lib == "Crypto++") seal = cryptopp_seal;
#endif
#ifdef HAVE_BOTAN
    if (lib == "Botan") seal = botan_seal;
#endif
    if (seal == nullptr) {
        return Qnil;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        seal(gcm, out);
        // Tells the compiler that out is read here, so it cannot drop seals whose results nothing
        // uses.
        __asm__ volatile("" : : "r"(out) : "memory");
    }
    const auto t1 = std::chrono::steady_clock::now();
    return DBL2NUM(std::chrono::duration<double>(t1 - t0).count() / static_cast<double>(n));
}

// A 64-byte GCM message sealed on a key held: the mode object and its key
// made once, then for each message a 12-byte nonce (a new one each time),
// the message and the 16-byte tag, as a server sealing many messages does.
// Seconds for one, over count of them; nil for a library not built in.
VALUE peers_held_seal_seconds(VALUE self, VALUE library, VALUE count) {
    const std::string lib = StringValueCStr(library);
    const long n = NUM2LONG(count);
    unsigned char out[80];
    unsigned char nonce[12] = {4, 5, 6};
    std::string error;
    double seconds = -1;
    try {
#ifdef HAVE_CRYPTOPP
        if (lib == "Crypto++") {
            CryptoPP::GCM<CryptoPP::CAST256>::Encryption m;
            m.SetKeyWithIV(seal_key, 32, seal_iv, 12);
            const auto t0 = std::chrono::steady_clock::now();
            for (long i = 0; i < n; ++i) {
                std::memcpy(nonce, &i, sizeof i);
                m.EncryptAndAuthenticate(out, out + 64, 16, nonce, 12, nullptr, 0, seal_message, 64);
                __asm__ volatile("" : : "r"(out) : "memory");
            }
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
#endif
#ifdef HAVE_BOTAN
        if (lib == "Botan") {
            auto m = Botan::AEAD_Mode::create_or_throw("CAST-256/GCM", Botan::ENCRYPTION);
            m->set_key(seal_key, 32);
            Botan::secure_vector<uint8_t> buffer;
            const auto t0 = std::chrono::steady_clock::now();
            for (long i = 0; i < n; ++i) {
                std::memcpy(nonce, &i, sizeof i);
                m->start(nonce, 12);
                buffer.assign(seal_message, seal_message + 64);
                m->finish(buffer);
                __asm__ volatile("" : : "r"(buffer.data()) : "memory");
            }
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
#endif
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) {
        rb_raise(rb_eRuntimeError, "%s: %s", lib.c_str(), error.c_str());
    }
    return seconds < 0 ? Qnil : DBL2NUM(seconds / static_cast<double>(n));
}

// A 16-byte message on a key held, a new IV each time: the cipher's own
// work of quillon's iv=, update, final (and auth_tag) on a held key. CBC
// encrypts the message and its padding block, CTR the message, GCM the
// message and its tag. Seconds for one, over count; nil where Crypto++ is
// not built in.
VALUE peers_held_message_seconds(VALUE self, VALUE mode, VALUE count) {
    const std::string name = StringValueCStr(mode);
    const long n = NUM2LONG(count);
    double seconds = -1;
#ifdef HAVE_CRYPTOPP
    unsigned char block[32] = {};
    unsigned char iv[16] = {7, 8, 9};
    std::memcpy(block, seal_message, 16);
    std::memset(block + 16, 16, 16);  // PKCS#7's block of 16 sixteens
    const auto timed = [&](auto&& one) {
        const auto t0 = std::chrono::steady_clock::now();
        for (long i = 0; i < n; ++i) {
            std::memcpy(iv, &i, sizeof i);
            one();
            __asm__ volatile("" : : "r"(block) : "memory");
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    if (name == "cbc") {
        CryptoPP::CBC_Mode<CryptoPP::CAST256>::Encryption m(seal_key, 32, seal_iv);
        seconds = timed([&] {
            m.Resynchronize(iv, 16);
            m.ProcessData(block, block, 32);
        });
    } else if (name == "ctr") {
        CryptoPP::CTR_Mode<CryptoPP::CAST256>::Encryption m(seal_key, 32, seal_iv);
        seconds = timed([&] {
            m.Resynchronize(iv, 16);
            m.ProcessData(block, block, 16);
        });
    } else if (name == "gcm") {
        CryptoPP::GCM<CryptoPP::CAST256>::Encryption m;
        m.SetKeyWithIV(seal_key, 32, seal_iv, 12);
        seconds = timed([&] {
            m.Resynchronize(iv, 12);
            m.ProcessData(block, block, 16);
            m.TruncatedFinal(block + 16, 16);
        });
    }
#endif
    return seconds < 0 ? Qnil : DBL2NUM(seconds / static_cast<double>(n));
}

// These names must match the strings that run and seal_seconds compare against.
VALUE peers_available(VALUE self) {
    VALUE list = rb_ary_new();
#ifdef HAVE_CRYPTOPP
    rb_ary_push(list, rb_str_new_cstr("Crypto++"));
#endif
#ifdef HAVE_BOTAN
    rb_ary_push(list, rb_str_new_cstr("Botan"));
#endif
    return list;
}

}  // namespace

extern "C" {
RUBY_FUNC_EXPORTED void Init_quillon_peers(void);
}

void Init_quillon_peers(void) {
    VALUE m = rb_define_module("QUILLON_PEERS");
    rb_define_module_function(m, "run", peers_run, 6);
    rb_define_module_function(m, "available", peers_available, 0);
    rb_define_module_function(m, "seal_seconds", peers_seal_seconds, 3);
    rb_define_module_function(m, "held_seal_seconds", peers_held_seal_seconds, 2);
    rb_define_module_function(m, "held_message_seconds", peers_held_message_seconds, 2);
}
