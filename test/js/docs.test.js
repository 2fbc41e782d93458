'use strict';
// The documentation's JavaScript runs as written: every ```js and ```mjs block
// of README.md and of every docs/*.md is run as an ES module (top-level await)
// from inside the package, so that `import ... from 'noncesieve'` resolves to
// this checkout, on PoCL (CUDA kept out), and must exit with status 0.
//
// A block that is a fragment (it uses names the reader supplies) is marked
// with an HTML comment on the line just before its fence:
//
//   <!-- not run: why -->
//   ```js
//
// and is left out. Blocks in other languages (sh, ts, text) are never run.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { ROOT, POCL_ENV } = require('./helpers');

const NOT_RUN = /^<!--\s*not run\b.*-->\s*$/;

/**
 * The JavaScript blocks of a Markdown text: [{ line, code, run }], line being
 * the 1-based line of the opening fence, run false for a block marked "not
 * run" on the line before it.
 */
function jsBlocks(markdown) {
  const lines = markdown.split('\n');
  const blocks = [];
  for (let i = 0; i < lines.length; i++) {
    const open = /^(`{3,}|~{3,})\s*([\w-]*)/.exec(lines[i]);
    if (!open) continue;
    const fence = open[1];
    let end = i + 1;
    while (end < lines.length && !lines[end].startsWith(fence)) end++;
    if (['js', 'mjs', 'javascript'].includes(open[2])) {
      blocks.push({ line: i + 1, code: lines.slice(i + 1, end).join('\n') + '\n',
        run: !(i > 0 && NOT_RUN.test(lines[i - 1].trim())) });
    }
    i = end;
  }
  return blocks;
}

function documents() {
  const files = [path.join(ROOT, 'README.md')];
  const docs = path.join(ROOT, 'docs');
  if (fs.existsSync(docs)) {
    for (const name of fs.readdirSync(docs).sort()) if (name.endsWith('.md')) files.push(path.join(docs, name));
  }
  return files;
}

test('the extractor: js and mjs blocks, "not run" fragments left out, other languages and fences inside blocks ignored', () => {
  const text = [
    'Intro', '```js', 'console.log(1);', '```',
    '<!-- not run: a fragment -->', '```js', 'pool.submit(x);', '```',
    '```sh', 'npm test', '```',
    '````md', '```js', 'inside(a, longer, fence);', '```', '````',
    '<!-- not run -->', '', '```mjs', 'await 2;', '```',
  ].join('\n');
  assert.deepStrictEqual(jsBlocks(text), [
    { line: 2, code: 'console.log(1);\n', run: true },
    { line: 6, code: 'pool.submit(x);\n', run: false },
    // The marker must be on the very line before the fence.
    { line: 19, code: 'await 2;\n', run: true },
  ]);
});

const SNIPPETS = fs.mkdtempSync(path.join(ROOT, 'build', 'doc-snippets-'));
const CACHE = fs.mkdtempSync(path.join(os.tmpdir(), 'noncesieve-docs-'));
test.after(() => {
  fs.rmSync(SNIPPETS, { recursive: true, force: true });
  fs.rmSync(CACHE, { recursive: true, force: true });
});

for (const file of documents()) {
  const name = path.relative(ROOT, file);
  const blocks = jsBlocks(fs.readFileSync(file, 'utf8'));
  if (name === 'README.md') {
    test('README.md has JavaScript to run', () => assert.ok(blocks.some((b) => b.run)));
  }
  for (const block of blocks) {
    test(`${name}:${block.line} runs as written`, { skip: !block.run && 'marked "not run"' }, () => {
      const script = path.join(SNIPPETS, `${name.replace(/[^\w]/g, '_')}-${block.line}.mjs`);
      fs.writeFileSync(script, block.code);
      const r = spawnSync(process.execPath, [script], {
        cwd: ROOT, encoding: 'utf8', timeout: 120000,
        env: { ...process.env, ...POCL_ENV, NONCESIEVE_CACHE_DIR: CACHE,
          NONCESIEVE_NVSIEVE_ADDON: path.join(ROOT, 'build', 'none.node') },
      });
      assert.strictEqual(r.status, 0, `${name}:${block.line} exited with ${r.status} ${r.signal || ''}\n` +
        `${r.stdout}\n${r.stderr}`);
    });
  }
}

module.exports = { jsBlocks };
