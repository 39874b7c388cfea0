// Crypto++ and Botan as black-box peers for the benchmark, through their
// public mode interfaces only; never part of the gem.
#include <ruby.h>

#include <cstring>
#include <memory>
#include <string>

#ifdef HAVE_CRYPTOPP
#include <cryptopp/cast.h>
#include <cryptopp/modes.h>
#endif
#ifdef HAVE_BOTAN
#include <botan/block_cipher.h>
#include <botan/cipher_mode.h>
#include <botan/stream_cipher.h>
#endif

namespace {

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

template <template <class> class M>
void cryptopp_mode(const job& j, bool with_iv) {
    if (j.decrypt) {
        cryptopp_run<typename M<CryptoPP::CAST256>::Decryption>(j, with_iv);
    } else {
        cryptopp_run<typename M<CryptoPP::CAST256>::Encryption>(j, with_iv);
    }
}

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
            b->decrypt_n(j.in, j.out, j.length / 16);
        } else {
            b->encrypt_n(j.in, j.out, j.length / 16);
        }
        return true;
    }
    std::memcpy(j.out, j.in, j.length);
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
    job j{StringValueCStr(mode),
          RTEST(decrypt),
          reinterpret_cast<const unsigned char*>(RSTRING_PTR(key)),
          reinterpret_cast<const unsigned char*>(RSTRING_PTR(iv)),
          reinterpret_cast<const unsigned char*>(RSTRING_PTR(data)),
          reinterpret_cast<unsigned char*>(RSTRING_PTR(out)),
          static_cast<std::size_t>(RSTRING_LEN(data))};
    bool done = false;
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
}
