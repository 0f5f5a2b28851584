// The text of a failure value for a message box: its own trimmed message, else a fallback.

export function errorMessageOr(error: unknown, fallback: string): string {
  try {
    const message = (error as { message?: unknown } | null)?.message;
    return typeof message === 'string' && message.trim() !== '' ? message.trim() : fallback;
  } catch {
    return fallback;
  }
}
