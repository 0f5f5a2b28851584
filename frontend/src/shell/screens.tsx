// How the frame finds the screen of each navigation entry. Feature modules register
// their screen component here; an entry without one shows a placeholder until its
// module arrives.
import type { ComponentType } from 'react';
import { PageHeader } from '../components/PageHeader';
import type { ScreenId } from './navigation';
import type { Preferences } from './preferences';

/** What the frame hands every screen. */
export interface ScreenProps {
  workspace: string;
  /** The session is authorised (always true while the frame exists, kept for adapters). */
  authorized: boolean;
  authorityGeneration: number;
  /** The display preferences the frame read when it was built (or last saved). */
  preferences: Preferences;
  /** The account tag of the signed-in KREAM account ("k…" or "unsaved"). */
  accountTag: string;
  go: (screen: ScreenId) => void;
  openHelp: () => void;
  openAccount: () => void;
}

export type ScreenComponent = ComponentType<ScreenProps>;

/**
 * The registered screens. Add one line per feature screen, for example
 * `inventory: InventoryScreen`, importing the component at the top of this file.
 */
export const SCREENS: Partial<Record<ScreenId, ScreenComponent>> = {};

export function PlaceholderScreen({ title }: { title: string }) {
  return (
    <section className="placeholder-screen">
      <PageHeader title={title} />
      <p className="hint">이 화면은 다음 업데이트에서 열립니다.</p>
    </section>
  );
}
