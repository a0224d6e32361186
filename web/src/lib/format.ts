/** A byte count for the progress panel: "1.5 KB", "1.0 MB", "1023 B". */
export function formatBytes(value: unknown): string {
  const bytes = typeof value === 'number' && Number.isFinite(value) ? value : 0;
  if (bytes >= 1048576) return `${oneDecimal(bytes / 1048576)} MB`;
  if (bytes >= 1024) return `${oneDecimal(bytes / 1024)} KB`;
  return `${bytes} B`;
}

// One decimal, halves rounded up (toFixed would round 0.05 steps by their
// binary value instead).
function oneDecimal(value: number): string {
  return (Math.round(value * 10) / 10).toFixed(1);
}

