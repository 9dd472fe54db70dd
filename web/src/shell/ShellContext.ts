// What the shell offers the panels inside it: the error sink, notices, reconnect after a camera restart,
// the logs unlock and preference updates.
import { createContext, useContext } from 'react';
import type { Preferences } from '../preferences/preferences';

export interface ShellOperations {
  sink(failure: unknown): void;
  notice(text: string): void;
  reconnect(serial: string): Promise<boolean>;
  unlockLogs(): void;
  updatePreferences(patch: Partial<Omit<Preferences, 'version'>>): void;
  preferences: Preferences;
  reconnectCounter: number;
}

export const ShellContext = createContext<ShellOperations | null>(null);

export function useShell(): ShellOperations {
  const shell = useContext(ShellContext);
  if (!shell) throw new Error('useShell outside the main view');
  return shell;
}
