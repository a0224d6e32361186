/**
 * The text of a failure: a command's rejection is its error text itself; an
 * error raised by the page reads "Error: message". Values without a string
 * form of their own give the empty text.
 */
export function errorText(error: unknown): string {
  if (error === null || error === undefined) return '';
  if (typeof error === 'string') return error;
  if (typeof error === 'number' || typeof error === 'boolean' || typeof error === 'bigint') return String(error);
  if (error instanceof Error) return String(error);
  if (typeof error === 'object') {
    const toString = (error as { toString?: unknown }).toString;
    if (typeof toString === 'function' && toString !== Object.prototype.toString) {
      const text = String(error);
      return typeof text === 'string' ? text : '';
    }
  }
  return '';
}
