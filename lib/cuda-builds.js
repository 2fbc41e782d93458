'use strict';
// What nvsieve's messages say of the GPU generations and drivers it runs on:
// unavailableReason (lib/nvsieve.js) and the device listing (lib/devices.js)
// say it in the same words.

// How unavailableReason starts when the driver runs but no GPU runs the code.
const NO_CODE_FOR = 'no GPU can run nvsieve ';

// The drivers that run it: the module carries SASS made by the CUDA toolkit
// it was built with (CUDA 13: R580 or newer) and a portable PTX (ISA 4.3)
// that every driver since CUDA 8 (R375) compiles for any GPU it supports
// from Kepler (compute capability 3.5) on; R470 is Kepler's last branch.
const INSTALL_DRIVER = 'the NVIDIA driver for your GPU (R375 or newer; R470 is the last for Kepler)';

module.exports = { NO_CODE_FOR, INSTALL_DRIVER };
