/** A reply's status for messages: the code, and its reason phrase when sent. */
export function httpStatusText(response: { status: number; statusText?: string }): string {
  return response.statusText ? `${response.status} ${response.statusText}` : String(response.status);
}
