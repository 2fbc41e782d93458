'use strict';
const fs = require('fs');
const path = require('path');

// The benchmarks' numeric options: --name value pairs from the command line.
function numericOptions(argv = process.argv.slice(2)) {
  const options = {};
  argv.forEach((a, i) => {
    if (a.startsWith('--')) options[a.slice(2)] = Number(argv[i + 1]);
  });
  return options;
}

// Sets this process's environment (which the rig's device processes inherit)
// to PoCL's CPU device and one emulated CUDA GPU, so that a rig opened after
// it mines on both backends at once. Ends the process, saying why, when the
// emulated driver is not built.
function useBothBackends(bench) {
  const root = path.join(__dirname, '..');
  const driver = path.join(root, 'build', 'emu-cuda', 'libcuda.so.1');
  if (!fs.existsSync(driver)) {
    console.error(`${bench}: the emulated CUDA driver is not built (${driver}); npm test builds it`);
    process.exit(2);
  }
  Object.assign(process.env, { CLSIEVE_PLATFORM_VENDOR: 'The pocl project', CLSIEVE_DEVICE_TYPE: 'cpu',
    NVSIEVE_LIBCUDA: driver, NONCESIEVE_NVSIEVE_ADDON: path.join(root, 'build', 'Release', 'nvsieve.node'),
    NVSIEVE_EMU_DEVICES: JSON.stringify([{ name: 'Emulated GPU', totalGlobalMem: 8 * 2 ** 30, major: 8, minor: 6 }]) });
}

module.exports = { numericOptions, useBothBackends };
