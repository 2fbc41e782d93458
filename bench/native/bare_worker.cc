// A Node-API async worker that does nothing: the floor under any scan's
// round trip through the libuv pool, built the same way as the modules.
#include <napi.h>

namespace {

class BareWorker : public Napi::AsyncWorker {
 public:
  explicit BareWorker(Napi::Function callback) : Napi::AsyncWorker(callback) {}
  void Execute() override {}
  void OnOK() override { Callback().Call({Napi::Number::New(Env(), 0)}); }
};

Napi::Value Run(const Napi::CallbackInfo& info) {
  if (!info[0].IsFunction()) {
    Napi::TypeError::New(info.Env(), "run: expected a function").ThrowAsJavaScriptException();
    return Napi::Value();
  }
  (new BareWorker(info[0].As<Napi::Function>()))->Queue();
  return Napi::Value();
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("run", Napi::Function::New(env, Run, "run"));
  return exports;
}

}  // namespace

NODE_API_MODULE(NODE_GYP_MODULE_NAME, Init)
