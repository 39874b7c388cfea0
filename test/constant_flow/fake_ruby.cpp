// Just enough of the interpreter's C API for the binding to run outside
// Ruby, under valgrind, which cannot follow real Ruby: its conservative
// garbage collector reads undefined stack words all the time. Strings and
// typed data are laid out as ruby.h says, so its inline accessors work.
// Nothing here may branch on string contents. A raise ends the run. The
// names are in parentheses because ruby.h also defines many as macros.
#include <ruby.h>
#include <ruby/encoding.h>
#include <ruby/thread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "fake_ruby.h"

namespace {

// Keeps what the binding registers with this fake API and lets the harness call it by name. The
// rb_define_* functions fill this map and the allocator, so they must run before find or allocate.
// Objects are zeroed Ruby structs on the C heap, and later API calls reach their fields through
// ruby.h's accessors. The map is a local static, built on first use, so static initialisation
// order does not matter.
std::map<std::string, fake_ruby::method>& methods() {
    static std::map<std::string, fake_ruby::method> m;
    return m;
}

rb_alloc_func_t allocator = nullptr;

VALUE fake_module() {
    // One zeroed object stands for every class and module, so comparing classes here tells nothing
    // apart.
    static RBasic object{};
    return reinterpret_cast<VALUE>(&object);
}

// Must not return: callers of the raising functions count on control ending there, and the stubs
// below that only fail have no return statement.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fake ruby: %s\n", what);
    std::abort();
}

// The key is the bare name, without its class, so a later registration under the same name
// replaces the earlier one. The arity is kept because call picks the C signature by it: -1 means
// argc, argv, self.
void record(const char* name, VALUE (*func)(ANYARGS), int arity) {
    methods()[name] = fake_ruby::method{reinterpret_cast<void*>(func), arity};
}

}  // namespace

namespace fake_ruby {

VALUE string(const void* bytes, long length) {
    auto* s = static_cast<RString*>(std::calloc(1, sizeof(RString)));
    // The extra zeroed byte is the terminator. With null bytes the whole content stays zero, and
    // valgrind counts it as defined.
    auto* buffer = static_cast<char*>(std::calloc(static_cast<std::size_t>(length) + 1, 1));
    if (bytes != nullptr) {
        std::memcpy(buffer, bytes, static_cast<std::size_t>(length));
    }
    // NOEMBED makes RSTRING_PTR follow as.heap.ptr instead of looking for the bytes inside the
    // struct.
    s->basic.flags = RUBY_T_STRING | RSTRING_NOEMBED;
#if RUBY_API_VERSION_CODE >= 30300
    s->len = length;
#else
    s->as.heap.len = length;
#endif
    s->as.heap.ptr = buffer;
    return reinterpret_cast<VALUE>(s);
}

method find(const char* name) {
    const auto found = methods().find(name);
    if (found == methods().end()) {
        fail(name);
    }
    return found->second;
}

VALUE allocate() {
    // The allocator starts null, so rb_define_alloc_func must have run first.
    return allocator(fake_module());
}

// Both keyword variables keep their values from call to call, so the harness sets them before each
// call that reads keywords.
bool keywords_given = false;
VALUE keyword_value = Qundef;

VALUE symbol(const char* name) {
    return rb_id2sym(rb_intern(name));
}

}  // namespace fake_ruby

VALUE rb_cObject = fake_module();
VALUE rb_eStandardError = fake_module();
VALUE rb_eRuntimeError = fake_module();
VALUE rb_eArgError = fake_module();
VALUE rb_cString = fake_module();

// Prints the formatted message, then aborts through fail; the exception class is ignored.
void (rb_raise)(VALUE, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    fail("raised");
}
void (rb_unexpected_type)(VALUE, int) { fail("type error"); }
void (rb_exc_raise)(VALUE) { fail("raised"); }
VALUE rb_eTypeError = fake_module();
VALUE (rb_exc_new_str)(VALUE, VALUE message) { return message; }
// Gives back the format text unexpanded and never reads the arguments.
VALUE (rb_sprintf)(const char* format, ...) { return fake_ruby::string(format, static_cast<long>(std::strlen(format))); }
VALUE (rb_str_new_static)(const char* s, long length) { return fake_ruby::string(s, length); }
VALUE (rb_obj_class)(VALUE) { return fake_module(); }
void (rb_jump_tag)(int) { fail("jumped"); }
void (rb_debug_rstring_null_ptr)(const char*) {}

VALUE (rb_define_module)(const char*) { return fake_module(); }
VALUE (rb_define_class_under)(VALUE, const char*, VALUE) { return fake_module(); }
void (rb_define_const)(VALUE, const char*, VALUE) {}
void (rb_ext_ractor_safe)(bool) {}
void (rb_define_alloc_func)(VALUE, rb_alloc_func_t func) { allocator = func; }
void (rb_define_module_function)(VALUE, const char* name, VALUE (*func)(ANYARGS), int arity) { record(name, func, arity); }
void (rb_define_method)(VALUE, const char* name, VALUE (*func)(ANYARGS), int arity) { record(name, func, arity); }
void (rb_define_private_method)(VALUE, const char* name, VALUE (*func)(ANYARGS), int arity) {
    record(name, func, arity);
}
// Class methods (Cipher.threads) touch no key material.
void (rb_define_singleton_method)(VALUE, const char*, VALUE (*)(ANYARGS), int) {}

VALUE (rb_str_new)(const char* bytes, long length) { return fake_ruby::string(bytes, length); }
VALUE (rb_str_to_str)(VALUE s) { return s; }
// Returns the same object, not a copy, so a later change to the string shows through the "frozen"
// one too.
VALUE (rb_str_new_frozen)(VALUE s) { return s; }
VALUE (rb_str_locktmp)(VALUE s) { return s; }
void (rb_error_arity)(int, int, int) { fail("arity"); }
void (rb_str_modify)(VALUE) {}
// Always moves to a new buffer, even for the same length, so a pointer from RSTRING_PTR must be
// fetched again afterwards. Growing from 16 to 20 copies min(20, 16) = 16 bytes and leaves the
// last 4 and the terminator zero.
VALUE (rb_str_resize)(VALUE s, long length) {
    auto* string = reinterpret_cast<RString*>(s);
    auto* buffer = static_cast<char*>(std::calloc(static_cast<std::size_t>(length) + 1, 1));
    // RSTRING_LEN must be read here, before the new length is stored, or growing would read past
    // the old buffer.
    std::memcpy(buffer, string->as.heap.ptr, static_cast<std::size_t>(std::min(length, RSTRING_LEN(s))));
    string->as.heap.ptr = buffer;
#if RUBY_API_VERSION_CODE >= 30300
    string->len = length;
#else
    string->as.heap.len = length;
#endif
    return s;
}
// Goes through rb_str_resize, so this moves the buffer as well.
void (rb_str_set_len)(VALUE s, long length) { rb_str_resize(s, length); }
int (rb_ascii8bit_encindex)(void) { return 0; }
VALUE (rb_enc_associate_index)(VALUE s, int) { return s; }
// Uses malloc, not calloc, so valgrind sees the memory as undefined until it is written.
void* (ruby_xmalloc)(size_t n) { return std::malloc(n); }
VALUE (rb_str_unlocktmp)(VALUE s) { return s; }
VALUE (rb_obj_hide)(VALUE s) { return s; }
// Takes Fixnums only: FIX2LONG just shifts the tag off and does not look into a bignum object.
unsigned long long (rb_num2ull)(VALUE n) { return static_cast<unsigned long long>(FIX2LONG(n)); }
long long (rb_num2ll)(VALUE n) { return FIX2LONG(n); }
// The table of modes, which no secret reaches: never called here.
VALUE (rb_singleton_class)(VALUE) { return fake_module(); }
VALUE (rb_ary_new_capa)(long) { fail("rb_ary_new_capa"); }
VALUE (rb_ary_new_from_args)(long, ...) { fail("rb_ary_new_from_args"); }
VALUE (rb_ary_push)(VALUE, VALUE) { fail("rb_ary_push"); }
VALUE (rb_hash_new)(void) { fail("rb_hash_new"); }
VALUE (rb_hash_aset)(VALUE, VALUE, VALUE) { fail("rb_hash_aset"); }
VALUE (rb_range_new)(VALUE, VALUE, int) { fail("rb_range_new"); }
VALUE (rb_ull2inum)(unsigned long long) { fail("rb_ull2inum"); }
// Init makes each mode's name in upper case, which no secret reaches.
VALUE (rb_str_new_cstr)(const char* s) { return fake_ruby::string(s, static_cast<long>(std::strlen(s))); }
// Init's upcase gives its receiver; new's keywords have no keys beside
// byte_order, so their keys are an empty Array.
VALUE (rb_funcallv)(VALUE receiver, ID method, int, const VALUE*) {
    if (method == rb_intern("keys")) {
        static RArray empty{};
        // An embedded array keeps its length in the flag bits; with none of them set the length is
        // 0.
        empty.basic.flags = RUBY_T_ARRAY | RARRAY_EMBED_FLAG;
        return reinterpret_cast<VALUE>(&empty);
    }
    return receiver;
}
VALUE (rb_obj_freeze)(VALUE object) { return object; }
void (rb_gc_register_mark_object)(VALUE) {}
VALUE (rb_str_cat_cstr)(VALUE s, const char* more) {
    // The old length is where the new text goes, so it is read before the resize. Adding "cd" to
    // "ab" resizes to 4 and copies at offset 2.
    const long length = RSTRING_LEN(s);
    const auto n = static_cast<long>(std::strlen(more));
    rb_str_resize(s, length + n);
    std::memcpy(RSTRING_PTR(s) + length, more, static_cast<std::size_t>(n));
    return s;
}
// initialize: the name and the keywords that the harness gives.
int (rb_keyword_given_p)(void) { return fake_ruby::keywords_given ? 1 : 0; }
// The hash is ignored. Comparing VALUEs is enough because one name always gives the same Symbol.
VALUE (rb_hash_lookup2)(VALUE, VALUE key, VALUE none) {
    return key == fake_ruby::symbol("byte_order") ? fake_ruby::keyword_value : none;
}
size_t (rb_hash_size_num)(VALUE) { return 1; }
VALUE (rb_hash_dup)(VALUE) { fail("rb_hash_dup"); }
VALUE (rb_inspect)(VALUE) { fail("rb_inspect"); }
VALUE (rb_ary_delete)(VALUE, VALUE) { return Qnil; }
VALUE (rb_sym2str)(VALUE) { fail("rb_sym2str"); }
VALUE (rb_str_append)(VALUE, VALUE) { fail("rb_str_append"); }
VALUE (rb_funcallv_kw)(VALUE, ID, int, const VALUE*, int) { fail("rb_funcallv_kw"); }
VALUE (rb_obj_reveal)(VALUE s, VALUE) { return s; }
// Names as distinct IDs, and their Symbols as distinct immediates.
ID (rb_intern2)(const char* name, long length) {
    static std::map<std::string, ID> ids;
    // emplace leaves a known name's ID alone. The size is taken before the insertion, so the first
    // name gets 1, the second 2, and no ID is 0.
    return ids.emplace(std::string(name, static_cast<std::size_t>(length)), ids.size() + 1).first->second;
}
ID (rb_intern)(const char* name) { return rb_intern2(name, static_cast<long>(std::strlen(name))); }
int (rb_const_defined_at)(VALUE, ID) { return 0; }
// On 64-bit Ruby with flonums the shift is 8 and the flag 0x0c, so ID 1 becomes 0x10c.
VALUE (rb_id2sym)(ID id) { return static_cast<VALUE>((id << RUBY_SPECIAL_SHIFT) | RUBY_SYMBOL_FLAG); }
VALUE (rb_const_get_at)(VALUE, ID) { fail("rb_const_get_at"); }

// The state is always 0, since a raise aborts the process instead of unwinding to here.
VALUE (rb_protect)(VALUE (*func)(VALUE), VALUE arg, int* state) {
    *state = 0;
    return func(arg);
}
// The ensure function runs only after body returns; a raise inside body ends the run before it.
VALUE (rb_ensure)(VALUE (*body)(VALUE), VALUE data1, VALUE (*ensure)(VALUE), VALUE data2) {
    const VALUE result = body(data1);
    ensure(data2);
    return result;
}
VALUE (rb_errinfo)(void) { return Qnil; }
void (rb_set_errinfo)(VALUE) {}
// Runs func at once on the calling thread and never uses the unblock function.
void* (rb_thread_call_without_gvl)(void* (*func)(void*), void* data, rb_unblock_function_t*, void*) {
    return func(data);
}
void* (rb_thread_call_without_gvl2)(void* (*func)(void*), void* data, rb_unblock_function_t*, void*) {
    return func(data);
}
void (rb_thread_check_ints)(void) {}
void (rb_error_frozen_object)(VALUE) { fail("frozen"); }

long (rb_num2long)(VALUE) { fail("rb_num2long"); }
VALUE (rb_int2big)(intptr_t) { fail("rb_int2big"); }
long (rb_num2int)(VALUE) { fail("rb_num2int"); }
long (rb_fix2int)(VALUE v) { return FIX2LONG(v); }

VALUE (rb_data_typed_object_wrap)(VALUE, void* data, const rb_data_type_t* type) {
    auto* object = static_cast<RTypedData*>(std::calloc(1, sizeof(RTypedData)));
    object->basic.flags = RUBY_T_DATA;
    object->type = type;
    // Ruby's headers tell typed data from the untyped kind by this field.
    object->typed_flag = 1;
    object->data = data;
    return reinterpret_cast<VALUE>(object);
}
// The type is not compared, so the object must come from rb_data_typed_object_wrap.
void* (rb_check_typeddata)(VALUE object, const rb_data_type_t*) { return RTYPEDDATA_DATA(object); }
void (rb_gc_mark)(VALUE) {}
// Pairs with ruby_xmalloc, which takes its memory from malloc.
void (ruby_xfree)(void* p) { std::free(p); }
