// The clsieve module: GpuContextWrapper over the OpenCL backend.
#include <cstring>

#include "binding_frame.h"
#include "gpucontext.h"
#include "runner.h"

namespace {

// The local size of every launch: a work size must be a whole number of them.
const int kLocalWorkSize = 256;

// The request holds the header and target that take_job copied. The cast only adapts the target to
// the non-const parameter of opencl_scan_nonces_for_job.
uint64_t scan(const frame::ScanRequest<Device>& r) {
  return opencl_scan_nonces_for_job(r.header, const_cast<unsigned char*>(r.target),
                                    r.start_nonce, r.device, r.slot, r.job);
}

// A scan searches the block that set_block gave the device for the job that
// is current when it is queued, whatever buffers the script passes it.
bool take_job(Device* device, frame::ScanRequest<Device>* r) {
  // currentJob is read once, and the header and target copied next belong to that number. A value
  // of 0 means set_block has not run yet, so this returns false and nothing is copied.
  r->job = device->currentJob.load();
  if (r->job == 0) return false;
  memcpy(r->header, device->jobHeader, sizeof(r->header));
  memcpy(r->target, device->jobTarget, sizeof(r->target));
  return true;
}

// The number of nonces a launch covers is the work-item count times gran. For example, 1048576
// work items with a prebuilt binary (gran 2) cover 2097152 nonces.
uint64_t nonces_per_scan(const Device* device) {
  return device->globalWorkSize * uint64_t(device->gran);
}

// These are the three hooks frame::queue_scan uses in ScanNonces to take a job, run a scan and
// size its range.
const frame::ScanBackend<Device> kBackend = {scan, take_job, nonces_per_scan};

GpuContext* create_context(const Napi::CallbackInfo& info) {
  // Read once, here: a script may change the environment between contexts.
  std::string vendor, type_name;
  cl_device_type type;
  // type_name is filled even when the value is rejected, so the error can quote what the
  // environment held.
  if (!discovery_from_environment(&vendor, &type, &type_name)) {
    const std::string message = "GpuContextWrapper: CLSIEVE_DEVICE_TYPE must be gpu, cpu, "
                                "accelerator or all, not \"" + type_name + "\"";
    Napi::RangeError::New(info.Env(), message).ThrowAsJavaScriptException();
    return nullptr;
  }
  // Discovery settings are read once per context, so contexts constructed at different times may
  // search different platforms.
  return new GpuContext(vendor, type);
}

Napi::Value GetTotalDevices(const Napi::CallbackInfo& info, GpuContext* context) {
  return Napi::Number::New(info.Env(), double(context->clDevices.size()));
}

Napi::Value GetBatchSize(const Napi::CallbackInfo& info, GpuContext* context) {
  uint32_t index, count;
  // The index must be below the number of discovered devices, and the error message points to
  // get_total_devices().
  if (!frame::arg_index(info, 0, "get_batch_size", "device index",
                        uint32_t(context->clDevices.size()), "get_total_devices()", &index) ||
      !frame::arg_u32(info, 1, &count))
    return Napi::Value();
  const uint64_t size = context->getBatchSize(int(index), int(count));
  return Napi::Number::New(info.Env(), int32_t(uint32_t(size)));
}

Napi::Value GetGran(const Napi::CallbackInfo& info, GpuContext* context) {
  Device* device;
  if (!frame::arg_device(info, 0, "get_gran", context->devices, &device)) return Napi::Value();
  return Napi::Number::New(info.Env(), device->gran);
}

Napi::Value GetKey(const Napi::CallbackInfo& info, GpuContext* context) {
  Device* device;
  if (!frame::arg_device(info, 0, "get_key", context->devices, &device)) return Napi::Value();
  return Napi::String::New(info.Env(), device->getKey());
}

Napi::Value InitDevices(const Napi::CallbackInfo& info, GpuContext* context) {
  frame::DeviceLists lists;
  if (!frame::read_device_lists(info, "init_devices", uint32_t(context->clDevices.size()),
                                kLocalWorkSize, &lists))
    return Napi::Value();
  // The fourth argument is converted with JavaScript truthiness. A true value makes initDevices
  // try a prebuilt kernel image first.
  const bool useBinary = info[3].ToBoolean();
  // Every device gets the same local size of 256, which read_device_lists checks each work size
  // against.
  std::vector<int> localSizes(lists.ids.size(), kLocalWorkSize);
  const int result =
      context->initDevices(lists.ids, lists.slots, lists.work_sizes, localSizes, useBinary);
  // The check runs after initDevices, so it counts the slots of the devices that were just
  // started.
  frame::warn_when_pool_short("init_devices",
                              frame::slots_in_use(context->activeDevices, context->devices));
  return Napi::Number::New(info.Env(), result);
}

Napi::Value Update(const Napi::CallbackInfo& info, GpuContext* context) {
  Device* device;
  uint32_t a, b;
  if (!frame::arg_device(info, 0, "update", context->devices, &device) ||
      !frame::arg_u32(info, 1, &a) || !frame::arg_u32(info, 2, &b))
    return Napi::Value();
  // Device::update does nothing. The arguments are still checked, so a malformed call throws.
  device->update(int(a), int(b));
  return Napi::Value();
}

Napi::Value ScanNonces(const Napi::CallbackInfo& info, GpuContext* context) {
  // All argument handling happens in frame::queue_scan. This function returns undefined at once.
  frame::queue_scan<Device>(info, context->devices, kBackend);
  return Napi::Value();
}

Napi::Value SetBlock(const Napi::CallbackInfo& info, GpuContext* context) {
  unsigned char header[NS_HEADER_BYTES];
  unsigned char target[NS_TARGET_BYTES];
  // Both views are copied into arrays of exact size, and both are checked before setBlock sees
  // them, so a bad target leaves the current job unchanged.
  if (!frame::copy_view(info, 0, "set_block", "header", NS_HEADER_BYTES, header) ||
      !frame::copy_view(info, 1, "set_block", "target", NS_TARGET_BYTES, target))
    return Napi::Value();
  context->setBlock(header, target);
  return Napi::Number::New(info.Env(), 0);
}

Napi::Value Test(const Napi::CallbackInfo& info, GpuContext* context) {
  uint32_t index;
  Device* device;
  if (!frame::arg_device(info, 0, "test", context->devices, &device, &index)) return Napi::Value();
  // The self-test scans on thread 0: not while a scan is in flight there.
  int result = 0;
  // If on_slot returns false, the self-test did not run and no number is returned.
  if (!frame::on_slot(info.Env(), "test", index, device, 0,
                      [&] { result = opencl_test(device); }))
    return Napi::Value();
  return Napi::Number::New(info.Env(), result);
}

Napi::Value Benchmark(const Napi::CallbackInfo& info, GpuContext* context) {
  Device* device;
  int32_t value;
  if (!frame::arg_device(info, 0, "benchmark", context->devices, &device) ||
      !frame::arg_i32(info, 1, &value))
    return Napi::Value();
  return Napi::Number::New(info.Env(), opencl_benchmark(device, value));
}

// These are the method names scripts call on GpuContextWrapper, each paired with its handler.
const frame::Method kMethods[] = {
    {"get_total_devices", GetTotalDevices},
    {"get_batch_size", GetBatchSize},
    {"get_gran", GetGran},
    {"get_key", GetKey},
    {"init_devices", InitDevices},
    {"update", Update},
    {"scan_nonces", ScanNonces},
    {"set_block", SetBlock},
    {"test", Test},
    {"benchmark", Benchmark},
};

}  // namespace

// Connects this backend to the shared frame: a name, a pair of 64-bit constants, create_context,
// the method table with its count taken from the array, and the message for when no OpenCL device
// is found.
const frame::ModuleSpec frame::kModuleSpec = {
    "clsieve:scan_nonces", {0x636c736965766521ULL, 0x9d3f4a7be2c15086ULL}, create_context,
    kMethods, sizeof(kMethods) / sizeof(kMethods[0]),
    "no OpenCL device was found: clsieve uses the GPUs of AMD's OpenCL platforms unless "
    "CLSIEVE_PLATFORM_VENDOR (part of a platform's vendor name; empty for every platform) and "
    "CLSIEVE_DEVICE_TYPE (gpu, cpu, accelerator or all) say otherwise, read when a "
    "GpuContextWrapper is constructed"};
