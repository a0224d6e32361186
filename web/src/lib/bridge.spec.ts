import { describe, expect, it } from 'vitest';
import { Bridge } from './bridge';

describe('Bridge', () => {
  it('counts as present only with invoke, and answers nothing without it', async () => {
    const absent = new Bridge(undefined);
    expect(absent.present).toBe(false);
    await expect(absent.invoke('launcher_platform')).resolves.toBeUndefined();
    const listenOnly = new Bridge({ event: { listen: async () => () => {} } });
    expect(listenOnly.present).toBe(false);
    expect(listenOnly.canListen).toBe(true);
  });

  it('passes arguments only to commands that take them and hands the payload to handlers', async () => {
    const calls: unknown[][] = [];
    let handler: ((e: unknown) => void) | undefined;
    const bridge = new Bridge({
      core: { invoke: async (...args: unknown[]) => (calls.push(args), 'answer') },
      event: { listen: async (_name: string, h: (e: unknown) => void) => ((handler = h), () => {}) },
    });
    await bridge.invoke('auth_session');
    await bridge.invoke('login', { username: 'a', password: 'b' });
    expect(calls).toEqual([['auth_session'], ['login', { username: 'a', password: 'b' }]]);
    const seen: unknown[] = [];
    await bridge.listen('game-patch-progress', (p) => seen.push(p));
    handler?.({ payload: { stage: 'downloading' } });
    handler?.(null);
    expect(seen).toEqual([{ stage: 'downloading' }, undefined]);
  });
});
