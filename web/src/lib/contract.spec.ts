// The page against the page contract that the build writes from the native
// side (LAUNCHER_PAGE_CONTRACT, launcher/src/lib/tools/page_contract.cpp):
// the command and event shapes in types.ts, the stage words and
// client-missing texts of patch.ts, and the stand-in bridge's answers in the
// browser tests.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { bridgeDefaults } from '../../tests/support/bridge-defaults.mjs';
import { isClientMissing, patchStageWords } from './patch';

/** A JSON shape as platform/json_shape.h writes it. */
type Shape = 'string' | 'number' | 'boolean' | 'null' | { nullable: Shape } | { list: Shape } | { fields: Record<string, Shape> };

interface Contract {
  commands: Record<string, { arguments: { key: string; optional: boolean }[]; result: Shape }>;
  events: Record<string, { payload: Shape; stages: string[] }>;
  clientMissingTexts: string[];
}

const contractFile = process.env.LAUNCHER_PAGE_CONTRACT;
const contract: Contract = contractFile ? JSON.parse(readFileSync(contractFile, 'utf8')) : { commands: {}, events: {}, clientMissingTexts: [] };

// ---------------------------------------------------------------------------
// A reader of the few TypeScript type forms types.ts uses: interfaces,
// inline object types, unions, arrays, names and primitive types.

type TsType =
  | { kind: 'primitive'; name: string }
  | { kind: 'name'; name: string }
  | { kind: 'list'; of: TsType[] }
  | { kind: 'object'; members: Map<string, TsType[]> };

/** Splits `text` at each `separator` outside brackets. */
function splitTop(text: string, separator: string): string[] {
  const parts: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if ('{[(<'.includes(c)) depth++;
    else if ('}])>'.includes(c)) depth--;
    else if (c === separator && depth === 0) {
      parts.push(text.slice(start, i));
      start = i + 1;
    }
  }
  parts.push(text.slice(start));
  return parts.map((p) => p.trim()).filter((p) => p !== '');
}

/** A type as the alternatives of its union. */
function parseType(text: string): TsType[] {
  return splitTop(text, '|').map((alt): TsType => {
    if (alt.endsWith('[]')) return { kind: 'list', of: parseType(alt.slice(0, -2).replace(/^\((.*)\)$/s, '$1')) };
    if (alt.startsWith('{')) return { kind: 'object', members: parseMembers(alt.slice(1, -1)) };
    if (['string', 'number', 'boolean', 'null', 'undefined'].includes(alt)) return { kind: 'primitive', name: alt };
    if (/^\w+$/.test(alt)) return { kind: 'name', name: alt };
    throw new Error(`types.ts: a type this test does not read: ${alt}`);
  });
}

function parseMembers(body: string): Map<string, TsType[]> {
  const members = new Map<string, TsType[]>();
  for (const member of splitTop(body, ';')) {
    const m = /^'?([\w-]+)'?\??\s*:\s*([\s\S]+)$/.exec(member);
    if (!m) throw new Error(`types.ts: a member this test does not read: ${member}`);
    members.set(m[1], parseType(m[2]));
  }
  return members;
}

/** The interfaces of a TypeScript source, by name. */
function readInterfaces(source: string): Map<string, Map<string, TsType[]>> {
  const text = source.replace(/\/\*[\s\S]*?\*\//g, '').replace(/\/\/.*$/gm, '');
  const interfaces = new Map<string, Map<string, TsType[]>>();
  for (const m of text.matchAll(/interface\s+(\w+)\s*\{/g)) {
    const open = m.index! + m[0].length - 1;
    let depth = 0;
    let close = open;
    for (; close < text.length; close++) {
      if (text[close] === '{') depth++;
      else if (text[close] === '}' && --depth === 0) break;
    }
    interfaces.set(m[1], parseMembers(text.slice(open + 1, close)));
  }
  return interfaces;
}

const interfaces = readInterfaces(readFileSync(new URL('./types.ts', import.meta.url), 'utf8'));

function resolve(alts: TsType[]): TsType[] {
  return alts.map((t) => {
    if (t.kind !== 'name') return t;
    const members = interfaces.get(t.name);
    if (!members) throw new Error(`types.ts: no interface ${t.name}`);
    return { kind: 'object', members };
  });
}

const isNull = (t: TsType) => t.kind === 'primitive' && t.name === 'null';

/** Where a TypeScript type differs from a contract shape, one line each. */
function typeDiffers(shape: Shape, type: TsType[], at: string): string[] {
  const alts = resolve(type);
  if (typeof shape === 'object' && 'nullable' in shape) {
    if (!alts.some(isNull)) return [`${at}: may be null, but the type leaves out null`];
    return typeDiffers(shape.nullable, alts.filter((t) => !isNull(t)), at);
  }
  if (shape === 'null') return alts.length === 1 && isNull(alts[0]) ? [] : [`${at}: is null, typed otherwise`];
  if (alts.some(isNull)) return [`${at}: is never null, but the type allows null`];
  if (alts.length !== 1) return [`${at}: one type expected, found a union of ${alts.length}`];
  const t = alts[0];
  if (typeof shape === 'string') return t.kind === 'primitive' && t.name === shape ? [] : [`${at}: is a ${shape}`];
  if ('list' in shape) return t.kind === 'list' ? typeDiffers(shape.list, t.of, `${at}[]`) : [`${at}: is a list`];
  if (t.kind !== 'object') return [`${at}: is an object`];
  const problems: string[] = [];
  for (const key of Object.keys(shape.fields)) if (!t.members.has(key)) problems.push(`${at}.${key}: missing`);
  for (const key of t.members.keys()) if (!(key in shape.fields)) problems.push(`${at}.${key}: not in the launcher's answer`);
  for (const [key, field] of Object.entries(shape.fields)) {
    const member = t.members.get(key);
    if (member) problems.push(...typeDiffers(field, member, `${at}.${key}`));
  }
  return problems;
}

/** Where a value differs from a contract shape, one line each. */
function valueDiffers(shape: Shape, value: unknown, at: string): string[] {
  if (typeof shape === 'string') {
    const type = value === null ? 'null' : typeof value;
    return type === shape ? [] : [`${at}: a ${shape} expected, found ${type}`];
  }
  if ('nullable' in shape) return value === null ? [] : valueDiffers(shape.nullable, value, at);
  if ('list' in shape) {
    if (!Array.isArray(value)) return [`${at}: a list expected`];
    return value.flatMap((item, i) => valueDiffers(shape.list, item, `${at}[${i}]`));
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return [`${at}: an object expected`];
  const record = value as Record<string, unknown>;
  const keys = Object.keys(shape.fields);
  return [
    ...keys.filter((k) => !(k in record)).map((k) => `${at}.${k}: missing`),
    ...Object.keys(record).filter((k) => !keys.includes(k)).map((k) => `${at}.${k}: not in the launcher's answer`),
    ...keys.filter((k) => k in record).flatMap((k) => valueDiffers(shape.fields[k], record[k], `${at}.${k}`)),
  ];
}

function objectMembers(alts: TsType[] | undefined, at: string): Map<string, TsType[]> {
  const [t] = resolve(alts ?? []);
  if (alts?.length !== 1 || t.kind !== 'object') throw new Error(`${at}: an object type expected`);
  return t.members;
}

// ---------------------------------------------------------------------------

describe.skipIf(!contractFile)('the page contract', () => {
  const commands = objectMembers([{ kind: 'name', name: 'Commands' }], 'Commands');

  it('types.ts lists the commands of the launcher, no more and no fewer', () => {
    expect([...commands.keys()].sort()).toEqual(Object.keys(contract.commands).sort());
  });

  it.each(Object.entries(contract.commands))('types.ts has the argument keys and the answer of %s', (name, command) => {
    const entry = objectMembers(commands.get(name), name);
    const args = entry.get('args');
    const problems: string[] = [];
    if (command.arguments.length === 0) {
      if (!(args?.length === 1 && args[0].kind === 'primitive' && args[0].name === 'undefined'))
        problems.push(`${name}.args: takes no arguments, typed otherwise`);
    } else {
      const fields = Object.fromEntries(
        command.arguments.map((a): [string, Shape] => [a.key, a.optional ? { nullable: 'string' } : 'string']),
      );
      problems.push(...typeDiffers({ fields }, args ?? [], `${name}.args`));
    }
    problems.push(...typeDiffers(command.result, entry.get('result') ?? [], `${name}.result`));
    expect(problems).toEqual([]);
  });

  it.each(Object.entries(contract.events))('types.ts has the payload of %s', (name, event) => {
    const events = objectMembers([{ kind: 'name', name: 'Events' }], 'Events');
    expect(typeDiffers(event.payload, events.get(name) ?? [], name)).toEqual([]);
  });

  it('patch.ts knows each stage of game-patch-progress, and only those', () => {
    const stages = contract.events['game-patch-progress'].stages;
    expect([...patchStageWords.work].sort()).toEqual([...stages].sort());
    for (const word of [...patchStageWords.apply, ...patchStageWords.repack]) expect(stages).toContain(word);
  });

  it.each(contract.clientMissingTexts)('patch.ts tells a missing client by "%s"', (text) => {
    expect(isClientMissing(text)).toBe(true);
  });

  it.each(Object.entries(bridgeDefaults))('the browser tests stand in for %s as the launcher answers', (name, entry) => {
    expect(contract.commands[name], name).toBeDefined();
    expect(valueDiffers(contract.commands[name].result, entry.ok, name)).toEqual([]);
  });
});
