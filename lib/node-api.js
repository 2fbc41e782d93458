'use strict';
// The Node-API version every addon is built on: binding.gyp's NAPI_VERSION,
// package.json's binary.napi_versions (test/js/packaging.test.js checks they
// agree). Each entry point of the package checks the runtime first, so that
// an older Node.js gets this file's message at require rather than a syntax
// error of newer code or a crash at the first call into a missing function:
// the file keeps to the syntax of Node.js 4.
var NAPI_VERSION = 8;

// The runtime's Node-API version (0 when it has none).
function runtimeNapiVersion() {
  return Number(process.versions.napi) || 0;
}

// Why this runtime cannot load `name`, or null when it can.
function runtimeRefusal(name) {
  var have = runtimeNapiVersion();
  if (have >= NAPI_VERSION) return null;
  var runtime = process.versions.bun ? 'Bun ' + process.versions.bun
    : process.versions.deno ? 'Deno ' + process.versions.deno : 'Node.js ' + process.versions.node;
  return 'noncesieve: ' + name + ' needs Node-API version ' + NAPI_VERSION + ' or newer, and ' + runtime +
    ' ' + (have ? 'has Node-API version ' + have : 'has no Node-API') + '; use Node.js 20 or newer';
}

// Throws the refusal for `name` on a runtime that cannot load it.
function requireNodeApi(name) {
  var refusal = runtimeRefusal(name);
  if (refusal) throw new Error(refusal);
}

module.exports = { NAPI_VERSION: NAPI_VERSION, runtimeRefusal: runtimeRefusal, requireNodeApi: requireNodeApi };
