'use strict';
// Finding devices on both backends without ever ending the process: CUDA is
// asked first (isAvailable, which never ends the process), then OpenCL, whose
// discovery can be widened from AMD's GPUs to every OpenCL device (PoCL on a
// CPU, say).
const { NO_CODE_FOR } = require('./cuda-builds');

// Constructs clsieve's context with discovery widened to every OpenCL device.
function openAnyOpenCL(clsieve) {
  const saved = [process.env.CLSIEVE_PLATFORM_VENDOR, process.env.CLSIEVE_DEVICE_TYPE];
  process.env.CLSIEVE_PLATFORM_VENDOR = '';
  process.env.CLSIEVE_DEVICE_TYPE = 'all';
  try {
    return new clsieve.GpuContextWrapper();
  } finally {
    restore('CLSIEVE_PLATFORM_VENDOR', saved[0]);
    restore('CLSIEVE_DEVICE_TYPE', saved[1]);
  }
}

function restore(name, value) {
  if (value === undefined) delete process.env[name];
  else process.env[name] = value;
}

// A CUDA device as the driver offers it: { runs, compute, driver } and, when
// no image runs, the reason as `unsupported`.
function cudaDevice(index, report) {
  const g = report.gpus[index] || {};
  const d = { index, name: g.name, compute: `${g.major}.${g.minor}`, driver: report.driver };
  if (g.image) d.runs = g.image;
  else d.unsupported = g.failure || 'the driver did not describe it';
  return d;
}

function describe(gpu, backend, count, widened = false) {
  const report = backend === 'cuda' ? require('./nvsieve').driverReport() : null;
  const devices = [];
  for (let index = 0; index < count; index++) {
    devices.push(report ? cudaDevice(index, report) : { index });
  }
  return { backend, gpu, devices, widened };
}

const usable = (found) => found.devices.some((d) => !d.unsupported);

// Why OpenCL discovery found nothing, with what to install.
const NO_OPENCL_DEVICE = 'no OpenCL device was found: AMD GPUs need their OpenCL platform ' +
  '(ROCm or AMDGPU-PRO); without a GPU, PoCL runs on the CPU (Debian/Ubuntu: apt-get install ' +
  'pocl-opencl-icd); clinfo -l lists the platforms and devices OpenCL sees';

/**
 * The backends to use: 'cuda', 'opencl' or 'auto' (every usable GPU of both:
 * CUDA devices through nvsieve and AMD OpenCL GPUs through clsieve; when
 * neither has one, every OpenCL device, saying so through `log`). Returns
 * [{ backend, gpu, devices: [{ index, unsupported }], widened }], widened
 * true when OpenCL discovery fell back to every device, unsupported saying
 * why a device cannot run the kernel (absent when it can). OpenCL discovery
 * keeps to AMD's platforms unless CLSIEVE_PLATFORM_VENDOR and
 * CLSIEVE_DEVICE_TYPE ask for others (PoCL's CPU device, say).
 * `why(backend, reason)` hears, in words, why a backend that was tried gave
 * no device.
 */
const BACKEND_NAMES = { cuda: 'CUDA', opencl: 'OpenCL' };

function openBackends(choice = 'auto', log = () => {}, why = () => {}) {
  const found = [];
  if (choice === 'cuda' || choice === 'auto') {
    const nvsieve = require('./nvsieve');
    const reason = nvsieve.unavailableReason();
    // A reason of devices without code still lets the context be constructed:
    // it lists them as unsupported.
    if (reason === null || reason.startsWith(NO_CODE_FOR)) {
      const gpu = new nvsieve.GpuContextWrapper();
      found.push(describe(gpu, 'cuda', gpu.get_total_devices()));
    }
    if (reason !== null) why('cuda', reason);
  }
  if (choice === 'opencl' || choice === 'auto') {
    const clsieve = require('./clsieve');
    let gpu;
    try {
      gpu = new clsieve.GpuContextWrapper();
    } catch (err) {
      why('opencl', err.message.replace(/^noncesieve: /, ''));
      return found;
    }
    let widened = false;
    if (gpu.get_total_devices() === 0 && !found.some(usable) && process.env.CLSIEVE_PLATFORM_VENDOR === undefined &&
        process.env.CLSIEVE_DEVICE_TYPE === undefined) {
      log('No AMD OpenCL GPU was found; using every OpenCL device instead.');
      gpu = openAnyOpenCL(clsieve);
      widened = true;
    }
    const count = gpu.get_total_devices();
    if (count > 0) found.push(describe(gpu, 'opencl', count, widened));
    else why('opencl', NO_OPENCL_DEVICE);
  }
  return found;
}

// True when OpenCL discovery may list NVIDIA's GPUs too (its platform's
// vendor is "NVIDIA Corporation"): the GPUs that CUDA opens.
function openclSeesNvidia(widened) {
  const vendor = widened ? '' : process.env.CLSIEVE_PLATFORM_VENDOR;
  return vendor !== undefined && 'NVIDIA Corporation'.includes(vendor);
}

module.exports = { openBackends, openclSeesNvidia, BACKEND_NAMES };
