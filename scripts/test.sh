#!/usr/bin/env bash
# Everything CI runs after set-up: the core's C++ tests (plain, then under
# AddressSanitizer and UndefinedBehaviorSanitizer), the prebuilt binaries, then
# the module tests (among them the packed tarball installed on every Node line,
# and in Bun and Deno).
set -euo pipefail
cd "$(dirname "$0")/.."

for variant in plain sanitize; do
  dir=build/cpp-$variant
  sanitize=OFF
  [ "$variant" = sanitize ] && sanitize=ON
  cmake -S test/cpp -B "$dir" -DSANITIZE=$sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j"$(nproc)" >/dev/null
  echo "== C++ tests ($variant)"
  (cd "$dir" && ctest --output-on-failure)
done

# The emulated CUDA driver (build/emu-cuda/libcuda.so.1, which the module tests
# have nvsieve.node open), its PTX interpreter running the images the module
# build embedded, and their tests.
if [ -f build/Release/nvsieve.node ]; then
  cmake -S test/emu_cuda -B build/emu-cuda -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/emu-cuda -j"$(nproc)" >/dev/null
  echo "== emulated CUDA driver tests"
  (cd build/emu-cuda && ctest --output-on-failure)
fi

# The same driver built with MinGW as nvcuda.dll, for the Windows modules'
# tests under Wine (test/js/windows.test.js puts it in the Wine prefix's System32).
if [ -f build/Release/nvsieve.node ]; then
  dll=build/emu-win/nvcuda.dll
  if [ ! -f $dll ] || [ -n "$(find test/emu_cuda src/common -newer $dll -print -quit)" ]; then
    mkdir -p build/emu-win
    x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -shared -static -s -w -Itest/emu_cuda -Isrc/common \
      -I"$(node scripts/find-cuda.js)/include" test/emu_cuda/emu_config.cc test/emu_cuda/emu_driver.cc \
      test/emu_cuda/emu_kernels.cc test/emu_cuda/emu_ptx.cc -o $dll
  fi
fi

echo "== type declarations"
npx --no-install tsc -p test/types --noEmit && echo "types: ok"

# The binaries the package ships, one Node-API file per module for every Node
# line (kept between runs while their inputs are unchanged);
# test/js/as-shipped.test.js and test/js/runtimes.test.js install and run them.
echo "== prebuilt binaries"
node scripts/prebuild.js

echo "== module tests"
node --test --test-concurrency=1 test/js/
