import { isObject } from './guards';
import type { CommandName, Commands, Events } from './types';

/** Global name under which the launcher's shell injects its bridge object. */
export const BRIDGE_GLOBAL = '__LAUNCHER__';

type InvokeFn = (command: string, args?: Record<string, unknown>) => Promise<unknown>;
type ListenFn = (event: string, handler: (event: { payload?: unknown }) => void) => Promise<unknown>;
type OpenUrlFn = (url: string) => Promise<unknown>;

/**
 * The three native functions the page uses, read once. Without the bridge
 * (the page opened in an ordinary browser) every command answers nothing and
 * raises nothing, and no listener is registered.
 */
export class Bridge {
  readonly present: boolean;
  private readonly invokeFn?: InvokeFn;
  private readonly listenFn?: ListenFn;
  private readonly openUrlFn?: OpenUrlFn;

  constructor(host: unknown) {
    const root = isObject(host) ? host : undefined;
    const invoke = root && isObject(root.core) ? root.core.invoke : undefined;
    const listen = root && isObject(root.event) ? root.event.listen : undefined;
    const openUrl = root && isObject(root.opener) ? root.opener.openUrl : undefined;
    if (typeof invoke === 'function') this.invokeFn = invoke.bind(root!.core) as InvokeFn;
    if (typeof listen === 'function') this.listenFn = listen.bind(root!.event) as ListenFn;
    if (typeof openUrl === 'function') this.openUrlFn = openUrl.bind(root!.opener) as OpenUrlFn;
    this.present = this.invokeFn !== undefined;
  }

  static fromWindow(win: Window & typeof globalThis = window): Bridge {
    return new Bridge((win as unknown as Record<string, unknown>)[BRIDGE_GLOBAL]);
  }

  get canListen(): boolean {
    return this.listenFn !== undefined;
  }

  get canOpenUrl(): boolean {
    return this.openUrlFn !== undefined;
  }

  async invoke<K extends CommandName>(
    command: K,
    ...args: Commands[K]['args'] extends undefined ? [] : [Commands[K]['args']]
  ): Promise<Commands[K]['result'] | undefined> {
    if (!this.invokeFn) return undefined;
    const answer = args.length ? await this.invokeFn(command, args[0] as Record<string, unknown>) : await this.invokeFn(command);
    return answer as Commands[K]['result'] | undefined;
  }

  async listen<E extends keyof Events>(event: E, handler: (payload: Events[E] | undefined) => void): Promise<void> {
    if (!this.listenFn) return;
    await this.listenFn(event, (e) => handler((isObject(e) ? e.payload : undefined) as Events[E] | undefined));
  }

  async openUrl(url: string): Promise<void> {
    if (!this.openUrlFn) throw new Error('The URL opener is not available.');
    await this.openUrlFn(url);
  }
}
