// Runs scripts for script_escaping_test: reads a JSON array of {code, expr, x, want}
// (code, x and want as hex of UTF-8 bytes) on standard input, runs each code in a fresh
// sandbox holding x, want and an alert that only records being called, then evaluates
// expr there. Writes a JSON array of {value (hex) | error, alerted}.
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const text = (hex) => Buffer.from(hex, 'hex').toString('utf8');
const cases = JSON.parse(readFileSync(0, 'utf8'));
const results = cases.map((c) => {
  let alerted = false;
  const sandbox = vm.createContext({ x: text(c.x), want: text(c.want), alert: () => { alerted = true; } });
  try {
    vm.runInContext(text(c.code), sandbox);
    const v = vm.runInContext(c.expr, sandbox);
    return { value: Buffer.from(String(v), 'utf8').toString('hex'), alerted };
  } catch (e) {
    return { error: String(e), alerted };
  }
});
process.stdout.write(JSON.stringify(results));
