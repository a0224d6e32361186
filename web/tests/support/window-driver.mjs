// The launcher program run under its page driver (LAUNCHER_PAGE_DRIVER: the
// build's launcher-page-driver), spoken to line by line: the real window's
// tests in tests/window/.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const driverProgram = process.env.LAUNCHER_PAGE_DRIVER;

/** One launcher run under the page driver, spoken to line by line. */
export class Driver {
  constructor(program, env) {
    const args = [];
    for (const [k, v] of Object.entries(env)) args.push('--env', `${k}=${v}`);
    this.child = spawn(driverProgram, [...args, '--timeout-ms', '120000', '--', program], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = createInterface({ input: this.child.stdout })[Symbol.asyncIterator]();
  }
  async next() {
    const { value, done } = await this.lines.next();
    if (done) throw new Error('page driver ended');
    const answer = JSON.parse(value);
    if (!answer.ok) throw new Error(answer.error);
    return answer;
  }
  async request(line) {
    this.child.stdin.write(`${line}\n`);
    return this.next();
  }
  wait = (expr) => this.request(`wait ${expr}`);
  eval = async (expr) => (await this.request(`eval ${expr}`)).value;
  screenshot = (path) => this.request(`screenshot ${path}`);
  async close() {
    this.child.stdin.end();
    await new Promise((ok) => (this.child.exitCode !== null ? ok() : this.child.once('exit', ok)));
  }
}
