#include "binding_frame.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace frame {

namespace {

// The bytes a typed array or DataView sees now: its current length (0 once
// its buffer is detached, the tracked length of a resizable buffer) and
// where they start. False when `value` is neither.
bool view_bytes(Napi::Value value, size_t* length, unsigned char** data) {
  napi_env env = value.Env();
  bool is = false;
  void* bytes = nullptr;
  if (napi_is_typedarray(env, value, &is) == napi_ok && is) {
    napi_typedarray_type type;
    size_t count;
    if (napi_get_typedarray_info(env, value, &type, &count, &bytes, nullptr, nullptr) != napi_ok)
      return false;
    static const size_t kElementBytes[] = {1, 1, 1, 2, 2, 4, 4, 4, 8, 8, 8, 2};
    const size_t kinds = sizeof(kElementBytes) / sizeof(kElementBytes[0]);
    *length = count * (size_t(type) < kinds ? kElementBytes[type] : 1);
  } else if (napi_is_dataview(env, value, &is) == napi_ok && is) {
    if (napi_get_dataview_info(env, value, length, &bytes, nullptr, nullptr) != napi_ok) return false;
  } else {
    return false;
  }
  *data = static_cast<unsigned char*>(bytes);
  return true;
}

// ToNumber; false with the conversion's exception pending (a valueOf that
// throws, a symbol, a bigint).
bool to_number(Napi::Value value, Napi::Number* out) {
  if (!value.IsNumber()) {
    value = value.ToNumber();
    if (value.IsEmpty()) return false;
  }
  *out = value.As<Napi::Number>();
  return true;
}

bool to_double(Napi::Value value, double* out) {
  Napi::Number number;
  if (!to_number(value, &number)) return false;
  *out = number.DoubleValue();
  return true;
}

}  // namespace

std::string describe(Napi::Value value) {
  switch (value.Type()) {
    case napi_undefined:
      return "undefined";
    case napi_null:
      return "null";
    case napi_number: {
      // Number::prototype.toString's text, as the script would print it.
      Napi::String text = value.ToString();
      return (text.IsEmpty() ? std::string("?") : text.Utf8Value()) + " of type number";
    }
    case napi_string:
      return "a string";
    case napi_boolean:
      return "a boolean";
    case napi_symbol:
      return "a symbol";
    case napi_bigint:
      return "a bigint";
    case napi_function:
      return "a function";
    default:
      break;
  }
  if (value.IsArray()) return "an array";
  size_t length;
  unsigned char* data;
  if (view_bytes(value, &length, &data)) return "a view of " + std::to_string(length) + " bytes";
  return "an object";
}

namespace {
std::string message(const char* method, const char* name, const char* what, Napi::Value received) {
  return std::string(method) + ": expected " + what + " for " + name + " but received " +
         describe(received);
}
}  // namespace

void throw_type_error(const char* method, const char* name, const char* what,
                      Napi::Value received) {
  Napi::TypeError::New(received.Env(), message(method, name, what, received))
      .ThrowAsJavaScriptException();
}

void throw_range_error(const char* method, const char* name, const char* what,
                       Napi::Value received, const std::string& more) {
  Napi::RangeError::New(received.Env(), message(method, name, what, received) + more)
      .ThrowAsJavaScriptException();
}

void throw_error(Napi::Env env, const char* method, const std::string& text) {
  Napi::Error::New(env, std::string(method) + ": " + text).ThrowAsJavaScriptException();
}

bool arg_function(const Napi::CallbackInfo& info, int i, const char* method, const char* name) {
  if (info[i].IsFunction()) return true;
  throw_type_error(method, name, "a function", info[i]);
  return false;
}

bool arg_view(const Napi::CallbackInfo& info, int i, const char* method, const char* name,
              size_t length) {
  size_t have;
  unsigned char* data;
  if (!view_bytes(info[i], &have, &data)) {
    throw_type_error(method, name, "a Buffer or typed array", info[i]);
    return false;
  }
  if (have >= length) return true;
  const std::string what = "at least " + std::to_string(length) + " bytes";
  throw_range_error(method, name, what.c_str(), info[i]);
  return false;
}

bool copy_view(const Napi::CallbackInfo& info, int i, const char* method, const char* name,
               size_t length, unsigned char* out) {
  if (!arg_view(info, i, method, name, length)) return false;
  // Checked just now, with no script run since: the bytes are there.
  size_t have;
  unsigned char* data;
  view_bytes(info[i], &have, &data);
  memcpy(out, data, length);
  return true;
}

bool arg_u32(const Napi::CallbackInfo& info, int i, uint32_t* out) {
  Napi::Number number;
  if (!to_number(info[i], &number)) return false;
  *out = number.Uint32Value();  // ToUint32
  return true;
}

bool arg_i32(const Napi::CallbackInfo& info, int i, int32_t* out) {
  Napi::Number number;
  if (!to_number(info[i], &number)) return false;
  *out = number.Int32Value();  // ToInt32
  return true;
}

bool arg_start_nonce(const Napi::CallbackInfo& info, int i, const char* method, uint64_t* out) {
  double d;
  if (!to_double(info[i], &d)) return false;
  if (!std::isfinite(d)) {
    throw_type_error(method, "start nonce", "a finite number", info[i]);
    return false;
  }
  if (d < 0 || d >= double(NONCE_FIELD_LIMIT)) {
    throw_range_error(method, "start nonce", "a number from 0 to 2^48 - 1 (nonces are 48 bits)",
                      info[i]);
    return false;
  }
  *out = static_cast<uint64_t>(std::trunc(d));
  return true;
}

bool check_scan_range(const Napi::CallbackInfo& info, int i, const char* method, uint64_t start,
                      uint64_t span) {
  if (start < NONCE_FIELD_LIMIT && span <= NONCE_FIELD_LIMIT - start) return true;
  const std::string n = std::to_string(span);
  const std::string what = "a number from 0 to 2^48 - " + n + " (a scan covers " + n +
                           " nonces, and nonces are 48 bits)";
  throw_range_error(method, "start nonce", what.c_str(), info[i]);
  return false;
}

namespace {
// Added to the refusal of an index when discovery found no device at all.
std::string when_none_found(uint32_t found) {
  if (found > 0 || kModuleSpec.no_device_hint == nullptr) return std::string();
  return std::string("; ") + kModuleSpec.no_device_hint;
}
}  // namespace

bool arg_index(const Napi::CallbackInfo& info, int i, const char* method, const char* name,
               uint32_t limit, const char* limit_what, uint32_t* out) {
  // A negative number would wrap to a large index under ToUint32; refuse it
  // by name rather than as a huge value.
  const bool negative = info[i].IsNumber() && info[i].As<Napi::Number>().DoubleValue() < 0;
  if (!negative) {
    if (!arg_u32(info, i, out)) return false;
    if (*out < limit) return true;
  }
  const std::string what = std::string("an index below ") + limit_what;
  throw_range_error(method, name, what.c_str(), info[i], when_none_found(limit));
  return false;
}

namespace {

// ToNumber, then truncation toward zero to a signed 32-bit integer.
bool trunc32(Napi::Value value, const char* method, const char* name, int* out) {
  double d;
  if (!to_double(value, &d)) return false;
  if (!std::isfinite(d)) {
    throw_type_error(method, name, "a finite number", value);
    return false;
  }
  const double whole = std::trunc(d);
  if (whole < -2147483648.0 || whole > 2147483647.0) {
    throw_range_error(method, name, "a 32-bit integer", value);
    return false;
  }
  *out = static_cast<int>(whole);
  return true;
}

bool element(Napi::Array array, uint32_t i, const char* method, const char* name,
             Napi::Value whole, Napi::Value* out) {
  if (i >= array.Length()) {
    throw_range_error(method, name, "an array as long as the ids array", whole);
    return false;
  }
  *out = array.Get(i);
  return !out->IsEmpty();
}

}  // namespace

bool read_device_lists(const Napi::CallbackInfo& info, const char* method, uint32_t total,
                       int work_multiple, DeviceLists* lists) {
  if (!info[0].IsArray()) return true;  // no devices; the other arrays are not read
  if (!info[1].IsArray()) {
    throw_type_error(method, "slot counts", "an array", info[1]);
    return false;
  }
  if (!info[2].IsArray()) {
    throw_type_error(method, "work sizes", "an array", info[2]);
    return false;
  }
  Napi::Array ids = info[0].As<Napi::Array>();
  Napi::Array slots = info[1].As<Napi::Array>();
  Napi::Array sizes = info[2].As<Napi::Array>();
  const uint32_t limit = total < DEVICE_TABLE_SIZE ? total : uint32_t(DEVICE_TABLE_SIZE);
  const std::string id_what = "an index below " + std::to_string(limit) +
                              " (the devices found, at most 20)";
  const std::string slot_what = "a count from 1 to " + std::to_string(MAX_DEVICE_SLOTS);
  const std::string size_what = "a positive multiple of " + std::to_string(work_multiple);
  // The length is read again before each element: a getter may change it.
  for (uint32_t i = 0; i < ids.Length(); ++i) {
    Napi::Value id_value, slot_value, size_value;
    int id, slot, size;
    if (!element(ids, i, method, "ids", info[0], &id_value) ||
        !element(slots, i, method, "slot counts", info[1], &slot_value) ||
        !element(sizes, i, method, "work sizes", info[2], &size_value) ||
        !trunc32(id_value, method, "device id", &id) ||
        !trunc32(slot_value, method, "slot count", &slot) ||
        !trunc32(size_value, method, "work size", &size))
      return false;
    if (id < 0 || uint32_t(id) >= limit) {
      throw_range_error(method, "device id", id_what.c_str(), id_value, when_none_found(total));
      return false;
    }
    if (slot < 1 || slot > MAX_DEVICE_SLOTS) {
      throw_range_error(method, "slot count", slot_what.c_str(), slot_value);
      return false;
    }
    if (size <= 0 || size % work_multiple != 0) {
      throw_range_error(method, "work size", size_what.c_str(), size_value);
      return false;
    }
    lists->ids.push_back(id);
    lists->slots.push_back(slot);
    lists->work_sizes.push_back(size);
  }
  return true;
}

void warn_when_pool_short(const char* method, int slots_in_use) {
  // libuv's own reading of the variable: unset means 4, at least 1, at most 1024.
  const char* value = getenv("UV_THREADPOOL_SIZE");
  long pool = value && *value ? strtol(value, nullptr, 10) : 4;
  if (pool < 1) pool = 1;
  if (pool > 1024) pool = 1024;
  if (slots_in_use <= pool) return;
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  fprintf(stderr,
          "%s: warning: %d slots are in use but the libuv thread pool has %ld threads, so "
          "scans wait for one another; set UV_THREADPOOL_SIZE=%d (or more) in the environment "
          "before Node starts\n",
          method, slots_in_use, pool, slots_in_use);
  fflush(stderr);
}

// ---- The class ----

namespace {

// The wrapper of one script object. The context and its devices stay alive
// for the life of the process, so scans still in flight when the wrapper is
// collected keep valid devices.
class GpuContextWrapper : public Napi::ObjectWrap<GpuContextWrapper> {
 public:
  GpuContextWrapper(const Napi::CallbackInfo& info, GpuContext* context)
      : Napi::ObjectWrap<GpuContextWrapper>(info), context(context) {}
  GpuContext* const context;
};

// The module's state in one environment (the main thread or a Worker): its
// constructor, for plain calls of it. Freed by Node when the environment is
// torn down.
struct Environment {
  Napi::FunctionReference constructor;
};

// Whether `info` is a construct call. Deno hands a plain call an undefined
// new.target where Node hands none.
bool construct_call(const Napi::CallbackInfo& info) {
  const Napi::Value target = info.NewTarget();
  return !target.IsEmpty() && !target.IsUndefined();
}

// Construct call: a new context on the receiver. Plain call: a construct
// call of the constructor with the first argument.
napi_value construct(napi_env raw_env, napi_callback_info raw_info) {
  Napi::CallbackInfo info(raw_env, raw_info);
  Napi::Env env = info.Env();
  if (!construct_call(info)) {
    Environment* state = env.GetInstanceData<Environment>();
    return state->constructor.New({info[0]});
  }
  Napi::Object self = info.This().As<Napi::Object>();
  GpuContext* context = kModuleSpec.create_context(info);
  if (!context) return nullptr;
  // Marked first: a receiver already marked (a second construct call on one
  // object) is refused before it could be wrapped twice.
  if (napi_type_tag_object(env, self, &kModuleSpec.type_tag) != napi_ok) {
    if (!env.IsExceptionPending()) {
      Napi::TypeError::New(env, "GpuContextWrapper: the receiver of a construct call must be a new "
                                "object").ThrowAsJavaScriptException();
    }
    return nullptr;
  }
  new GpuContextWrapper(info, context);
  if (env.IsExceptionPending()) return nullptr;
  return self;
}

// The live wrapper of this module that `receiver` is, or null. An object can
// carry the prototype without being a wrapper, or be another module's.
GpuContextWrapper* unwrap(napi_env env, napi_value receiver) {
  bool tagged = false;
  if (napi_check_object_type_tag(env, receiver, &kModuleSpec.type_tag, &tagged) != napi_ok ||
      !tagged)
    return nullptr;
  void* wrapper = nullptr;
  if (napi_unwrap(env, receiver, &wrapper) != napi_ok) return nullptr;
  return static_cast<GpuContextWrapper*>(wrapper);
}

// Every prototype method goes through here, with its Method as data: a
// construct call and a receiver that is not one of this module's wrappers
// are refused as V8 refuses them for built-in methods.
napi_value call_method(napi_env raw_env, napi_callback_info raw_info) {
  Napi::CallbackInfo info(raw_env, raw_info);
  const Method* method = static_cast<const Method*>(info.Data());
  if (construct_call(info)) {
    Napi::TypeError::New(info.Env(), std::string(method->name) + " is not a constructor")
        .ThrowAsJavaScriptException();
    return nullptr;
  }
  GpuContextWrapper* wrapper = unwrap(raw_env, info.This());
  if (wrapper == nullptr) {
    Napi::TypeError::New(info.Env(), "Illegal invocation").ThrowAsJavaScriptException();
    return nullptr;
  }
  return method->handler(info, wrapper->context);
}

// Registers GpuContextWrapper in a new environment's exports.
Napi::Object init_module(Napi::Env env, Napi::Object exports) {
  std::vector<napi_property_descriptor> methods;
  for (size_t i = 0; i < kModuleSpec.method_count; ++i) {
    const Method& m = kModuleSpec.methods[i];
    methods.push_back({m.name, nullptr, call_method, nullptr, nullptr, nullptr,
                       static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable),
                       const_cast<Method*>(&m)});
  }
  napi_value constructor;
  if (napi_define_class(env, "GpuContextWrapper", NAPI_AUTO_LENGTH, construct, nullptr,
                        methods.size(), methods.data(), &constructor) != napi_ok)
    return exports;
  auto* state = new Environment();
  state->constructor = Napi::Persistent(Napi::Function(env, constructor));
  env.SetInstanceData(state);
  exports.Set("GpuContextWrapper", constructor);
  if (kModuleSpec.add_exports) kModuleSpec.add_exports(env, exports);
  return exports;
}

}  // namespace

}  // namespace frame

// The module loads in every environment (the main thread and each Worker)
// with state of its own.
static Napi::Object InitModule(Napi::Env env, Napi::Object exports) {
  return frame::init_module(env, exports);
}
NODE_API_MODULE(NODE_GYP_MODULE_NAME, InitModule)
