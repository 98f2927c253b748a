// The text payload the WebSocket tests and benchmarks send from node: the
// same bytes as WSTextPattern (tests/support/WebSocketHarness.h).
'use strict';

function patternText(size, seed) {
  const words = ['alpha ', 'beta ', 'gamma ', 'delta ', 'epsilon ', 'zeta ', 'eta ', 'theta '];
  let s = '';
  let x = (seed * 2654435761) >>> 0;
  while (s.length < size) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    s += words[(x >>> 16) & 7];
  }
  return s.slice(0, size);
}

// The same as bytes.
function pattern(size, seed) { return Buffer.from(patternText(size, seed), 'latin1'); }

module.exports = { pattern, patternText };
