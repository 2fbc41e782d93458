/*
 * Implements Device in three stages. initialize creates the context under the process-wide
 * discovery lock, builds the program from an embedded prebuilt image or the embedded source, and
 * then gives each thread its own queue, kernel, block buffer and result slot. setBlock numbers a
 * job and queues its block on every thread, and startScan rewrites a thread's block only when that
 * thread holds another job before enqueuing the kernel. Block writes do not wait, so their host
 * copies stay in pendingWrites until their events complete. A failed buffer creation, write,
 * enqueue or read prints a message and calls fatal_exit.
 */
#include "device.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "embedded.h"
#include "fatal.h"
#include "job_number.h"
#include "search_block.h"

// The destructor body runs before any member is destroyed, so finishing each queue that was
// created (queue() is non-null) drains it while its buffers and pending block copies still exist.
Device::~Device() {
  for (cl::CommandQueue& queue : queues)
    if (queue()) queue.finish();
}

std::mutex& opencl_discovery_lock() {
  // The mutex is allocated on the heap and never deleted, so it still exists if a thread locks it
  // during static destruction.
  static std::mutex* lock = new std::mutex();  // never destroyed: threads may outlive exit
  return *lock;
}

void Device::initialize() {
  // Every per-thread container is sized to threads before initializeThreads indexes it. threadJobs
  // starts at 0, so the first scan that carries a job always writes that job's block.
  inputBuffers.resize(threads);
  resultBuffers.resize(threads);
  kernels.resize(threads);
  queues.resize(threads);
  threadJobs.assign(size_t(threads), 0);
  pendingWrites.clear();
  // Clearing before resizing drops the records of writes queued before a re-initialization, so
  // each thread starts with an empty list.
  pendingWrites.resize(size_t(threads));
  threadLocks.reset(new std::mutex[size_t(threads)]);
  claims.reset(size_t(threads));
  {
    std::lock_guard<std::mutex> discovering(opencl_discovery_lock());
    context = cl::Context(device, nullptr, nullptr, nullptr, nullptr);
  }
  // buildKernel needs the context created just above, and every thread's kernel object is made
  // from the program it builds.
  buildKernel();
  localWorkSize = 256;
  for (int i = 0; i < threads; ++i) initializeThreads(i);
}

void Device::initializeThreads(int i) {
  queues.at(i) = cl::CommandQueue(context, device, 0, nullptr);
  // Each thread has its own kernel object because setArg changes state on that object. A shared
  // kernel would let one thread's start nonce replace another's.
  kernels.at(i) = cl::Kernel(program, "blake2s_hash", nullptr);

  cl_int err = CL_SUCCESS;
  inputBuffers.at(i) = cl::Buffer(context, CL_MEM_READ_ONLY, NS_BLOCK_BYTES, nullptr, &err);
  if (err != CL_SUCCESS) {
    printf("Could not create inputBuffer\n");
    fatal_exit();
  }
  resultBuffers.at(i) = cl::Buffer(context, CL_MEM_READ_WRITE, sizeof(uint64_t), nullptr, &err);
  if (err != CL_SUCCESS) {
    printf("Could not create resultBuffer\n");
    fatal_exit();
  }
  // The result slot holds the no-result sentinel before the first scan can write to it.
  setMaxNonce(i);
  // Arguments 1 and 2 point at this thread's buffers for good. Only argument 0, the start nonce,
  // changes, and scan sets it.
  kernels.at(i).setArg(1, inputBuffers.at(i));
  kernels.at(i).setArg(2, resultBuffers.at(i));
}

void Device::initBuffers(const unsigned char* header, const unsigned char* target, int i) {
  std::vector<PendingWrite>& pending = pendingWrites.at(size_t(i));
  // Writes that have landed (or failed, which leaves nothing to read) give
  // their bytes back.
  for (size_t w = pending.size(); w-- > 0;) {
    cl_int status = CL_QUEUED;
    pending[w].landed.getInfo(CL_EVENT_COMMAND_EXECUTION_STATUS, &status);
    // CL_COMPLETE is 0 and error statuses are negative, so this condition covers both finished and
    // failed writes.
    if (status <= CL_COMPLETE) pending.erase(pending.begin() + std::ptrdiff_t(w));
  }
  // Each write gets a fresh heap block. The vector holds the owning pointer, so the address given
  // to OpenCL stays valid even when the vector reallocates.
  PendingWrite write{std::unique_ptr<uint32_t[]>(new uint32_t[NS_BLOCK_WORDS]), cl::Event()};
  build_search_block(header, target, binaryLoaded, write.block.get());
  const cl_int err = queues.at(i).enqueueWriteBuffer(inputBuffers.at(i), CL_FALSE, 0, NS_BLOCK_BYTES,
                                                     write.block.get(), nullptr, &write.landed);
  // A block that was not written would leave the thread scanning the job
  // before: its winners would be missed without a word.
  if (err != CL_SUCCESS) {
    printf("%d\n", err);
    printf("Could not write inputBuffer\n");
    fatal_exit();
  }
  pending.push_back(std::move(write));
}

void Device::setBlock(const unsigned char* header, const unsigned char* target) {
  // The blocks are queued and the header and target are copied before currentJob is stored. A scan
  // that reads the new number therefore also finds that job's bytes.
  const uint64_t job = next_job_number();
  writeBlock(header, target, job);
  memcpy(jobHeader, header, sizeof(jobHeader));
  memcpy(jobTarget, target, sizeof(jobTarget));
  currentJob = job;
}

void Device::writeBlock(const unsigned char* header, const unsigned char* target, uint64_t job) {
  for (int i = 0; i < threads; ++i) {
    // Each thread's lock is held only for its own write, so a thread that is busy enqueuing delays
    // only its own update.
    std::lock_guard<std::mutex> hold(threadLocks[i]);
    initBuffers(header, target, i);
    threadJobs[size_t(i)] = job;
  }
}

void Device::scan(uint64_t startNonce, int i) {
  // The caller holds this thread's lock, so no other enqueue can change argument 0 between this
  // setArg and the launch.
  kernels.at(i).setArg(0, cl_ulong(startNonce));
  const cl_int err = queues.at(i).enqueueNDRangeKernel(
      kernels.at(i), cl::NullRange, cl::NDRange(globalWorkSize), cl::NDRange(localWorkSize));
  if (err != CL_SUCCESS) {
    printf("%d\n", err);
    if (binaryLoaded)
      printf("Could not enqueue the prebuilt binary kernel. Try again with --usebin false to use "
             "the standard kernel.\n");
    else
      printf("Could not enqueue blake2s kernel\n");
    fatal_exit();
  }
}

void Device::startScan(const unsigned char* header, const unsigned char* target, uint64_t job,
                       uint64_t startNonce, int i) {
  // at() throws for a thread index this device does not have. This check comes before threadLocks,
  // a raw array that does no bounds checking.
  threadJobs.at(size_t(i));  // a thread this device has, before its lock is taken
  std::lock_guard<std::mutex> hold(threadLocks[size_t(i)]);
  // Suppose set_block gave job 7 to every thread: a scan of job 7 writes nothing. A scan queued as
  // job 6 first writes job 6's block from the copy it carries. A scan of job 0 keeps whatever
  // block the thread holds.
  if (job != 0 && threadJobs[size_t(i)] != job) {
    initBuffers(header, target, i);
    threadJobs[size_t(i)] = job;
  }
  scan(startNonce, i);
}

uint64_t Device::readResultNonce(int i) {
  uint64_t result = maxNonce;
  // This read blocks (CL_TRUE). The queue runs in order, so the read returns only after the kernel
  // queued before it has finished.
  const cl_int err =
      queues.at(i).enqueueReadBuffer(resultBuffers.at(i), CL_TRUE, 0, sizeof(result), &result);
  // Reporting "not found" for a range that may not have been searched would
  // silently skip it; a failed read is a GPU failure like any other.
  if (err != CL_SUCCESS) {
    printf("%d\n", err);
    printf("Could not read resultBuffer\n");
    fatal_exit();
  }
  return result;
}

int Device::setMaxNonce(int i) {
  // The reset does not wait. A fill copies its pattern when it is queued, so
  // nothing it reads can go away before it lands; a write would read host
  // memory later, and even a static sentinel goes when Node unloads the
  // module with the last environment that loaded it.
  return queues.at(i).enqueueFillBuffer(resultBuffers.at(i), maxNonce, 0, sizeof(maxNonce));
}

std::string Device::getName() {
  std::string name;
  device.getInfo(CL_DEVICE_NAME, &name);
  // Copying through c_str() stops at the first NUL, so driver padding does not end up in the name
  // or the key.
  return std::string(name.c_str());  // some drivers pad the name with NULs
}

std::string device_key(const std::string& name, uint64_t globalMemBytes, unsigned computeUnits,
                       unsigned clockMHz) {
  // The size is rounded up to whole GiB. For example, 6442450944 bytes gives 6, and one byte more
  // gives 7.
  const uint64_t gib = (globalMemBytes + (1ULL << 30) - 1) >> 30;
  char tail[64];
  snprintf(tail, sizeof(tail), "-%dgb-%u-%u", int(gib), computeUnits, clockMHz);
  return name + tail;
}

std::string Device::getKey() {
  cl_ulong mem = 0;
  cl_uint units = 0, clock = 0;
  device.getInfo(CL_DEVICE_GLOBAL_MEM_SIZE, &mem);
  device.getInfo(CL_DEVICE_MAX_COMPUTE_UNITS, &units);
  device.getInfo(CL_DEVICE_MAX_CLOCK_FREQUENCY, &clock);
  return device_key(getName(), mem, units, clock);
}

cl::Program Device::buildSource(const unsigned char* source, unsigned int length) {
  cl::Program::Sources sources;
  sources.push_back(std::string(reinterpret_cast<const char*>(source), length));
  cl::Program built(context, sources, nullptr);
  built.build(nullptr, nullptr, nullptr);
  return built;
}

void Device::buildKernel() {
  // gran becomes 2 only when the prebuilt image loads and builds. Otherwise the embedded source is
  // built and gran stays 1, even if a binary was requested.
  if (useBinary) {
    binaryLoaded = loadBinaryKernel(getBinaryFileName(), program);
    if (binaryLoaded) {
      gran = 2;
      return;
    }
  }
  program = buildSource(kernel_cl, kernel_cl_len);
}

std::string Device::getBinaryFileName() {
  std::string name = getName();
  // The image is looked up by the device name with underscores for spaces. For example, "My GPU"
  // becomes "My_GPU_bin", which is searched among the embedded images, not on disk.
  for (char& c : name)
    if (c == ' ') c = '_';
  return name + "_bin";
}

bool Device::loadBinaryKernel(std::string imageName, cl::Program& out) {
  const OclImage* image = find_ocl_image(imageName.c_str());
  if (!image) return false;
  cl::Program::Binaries binaries;
  binaries.push_back(std::vector<unsigned char>(image->data, image->data + image->len));
  out = cl::Program(context, std::vector<cl::Device>{device}, binaries, nullptr, nullptr);
  // The build status decides binaryLoaded. If the build fails, buildKernel replaces the program
  // with one built from source.
  return out.build(nullptr, nullptr, nullptr) == CL_SUCCESS;
}

void Device::saveBinary(std::string fileName, cl::Program& built) {
  size_t size = 0;
  // The program is built for one device, so there is one size and one buffer pointer. The function
  // returns without writing a file if either query fails or the size is 0.
  if (clGetProgramInfo(built(), CL_PROGRAM_BINARY_SIZES, sizeof(size), &size, nullptr) !=
          CL_SUCCESS ||
      size == 0)
    return;
  std::vector<unsigned char> bytes(size);
  unsigned char* pointers[1] = {bytes.data()};
  if (clGetProgramInfo(built(), CL_PROGRAM_BINARIES, sizeof(pointers), pointers, nullptr) !=
      CL_SUCCESS)
    return;
  std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
