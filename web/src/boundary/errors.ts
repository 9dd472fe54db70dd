// The one error type the panels see: every rejected command, malformed reply or thrown error becomes a
// DesktopBoundaryError carrying a CommandError record, either the backend's own or the method's fallback.
import { ZodError } from 'zod';
import { CommandErrorSchema, type CommandError, type Subsystem } from './schemas';

export interface FallbackRecord {
  code: string;
  subsystem: Subsystem;
  retryable: boolean;
  messageKey: string;
  actionKey: string | null;
}

export const defaultFallback: FallbackRecord = {
  code: 'PROTOCOL_INVALID_RESPONSE',
  subsystem: 'protocol',
  retryable: false,
  messageKey: 'errors.protocolInvalidResponse',
  actionKey: null,
};

export class DesktopBoundaryError extends Error {
  readonly detail: CommandError;
  constructor(detail: CommandError) {
    super(detail.raw);
    this.name = 'DesktopBoundaryError';
    this.detail = detail;
  }
}

/** A readable text for a reply that failed its schema: "path: message" per issue. */
export function describeValidation(error: ZodError): string {
  return error.issues
    .map((issue) => {
      const path = issue.path.map(String).join('.');
      return path ? `${path}: ${issue.message}` : issue.message;
    })
    .join('; ');
}

function messageOf(failure: unknown): string {
  if (failure instanceof ZodError) return describeValidation(failure);
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'string') return failure;
  try {
    const text = JSON.stringify(failure);
    return text === undefined ? String(failure) : text;
  } catch {
    return String(failure);
  }
}

export function toBoundaryError(failure: unknown, fallback: FallbackRecord = defaultFallback): DesktopBoundaryError {
  if (failure instanceof DesktopBoundaryError) return failure;
  const parsed = CommandErrorSchema.safeParse(failure);
  if (parsed.success) return new DesktopBoundaryError(parsed.data);
  return new DesktopBoundaryError({
    ...fallback,
    severity: 'error',
    context: {},
    raw: messageOf(failure),
  });
}

/** The runtime-missing error: thrown at once, without calling anything. */
export function runtimeMissing(text: string, fallback: FallbackRecord = defaultFallback): DesktopBoundaryError {
  return toBoundaryError(new Error(text), fallback);
}
