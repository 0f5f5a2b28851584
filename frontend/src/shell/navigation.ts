// The navigation model of the main frame: four sections, their screens, the screen
// titles, and the pure state changes behind "go to a screen" and "choose a section".

export type SectionId = 'inventory' | 'kream' | 'monitor' | 'tools';

export type ScreenId =
  | 'overview'
  | 'inventory'
  | 'kream'
  | 'kreamAuto'
  | 'storageApply'
  | 'storageAuto'
  | 'storagePrice'
  | 'receipt'
  | 'monitor'
  | 'legacy'
  | 'data'
  | 'mobile'
  | 'activity'
  | 'support';

export interface NavEntry {
  id: ScreenId;
  label: string;
  /** Reached only from other screens; not listed in the section menu. */
  hidden?: boolean;
}

export interface NavSection {
  id: SectionId;
  label: string;
  entries: readonly NavEntry[];
}

export const SECTIONS: readonly NavSection[] = [
  {
    id: 'inventory',
    label: 'INVENTORY',
    entries: [
      { id: 'overview', label: '대시보드' },
      { id: 'inventory', label: '재고 관리' },
    ],
  },
  {
    id: 'kream',
    label: 'KREAM+',
    entries: [
      { id: 'kream', label: '일반판매 입찰' },
      { id: 'kreamAuto', label: '일반판매 자동입찰' },
      { id: 'storageApply', label: '보관판매 신청' },
      { id: 'storageAuto', label: '보관판매 자동입찰' },
      { id: 'storagePrice', label: '보관 입찰 가격 변경', hidden: true },
    ],
  },
  { id: 'monitor', label: '쪽감시자', entries: [{ id: 'monitor', label: '현재 쪽감시자 리스트' }] },
  {
    id: 'tools',
    label: '도구',
    entries: [
      { id: 'receipt', label: '현금영수증' },
      { id: 'legacy', label: '기존 자료 이전' },
      { id: 'data', label: '자료 · 복구' },
      { id: 'mobile', label: '모바일 연결' },
      { id: 'activity', label: '작업 기록' },
    ],
  },
];

export const SCREEN_TITLES: Readonly<Record<ScreenId, string>> = {
  overview: '대시보드',
  inventory: '재고 관리',
  kream: '일반판매 입찰',
  kreamAuto: '일반판매 자동입찰',
  storageApply: '보관판매 신청',
  storageAuto: '보관판매 자동입찰',
  storagePrice: '보관 입찰 가격 변경',
  receipt: '현금영수증',
  monitor: '쪽감시자',
  legacy: '기존 자료 이전',
  data: '자료 · 복구',
  mobile: '모바일 연결',
  activity: '작업 기록',
  support: '도움말',
};

/** The screens that are tabs of the one marketplace pane, with the tab each opens. */
export const MARKET_PANE_TABS: Readonly<Partial<Record<ScreenId, string>>> = {
  kream: 'normal',
  kreamAuto: 'normalauto',
  storageAuto: 'storageauto',
  storagePrice: 'storage',
  receipt: 'receipt',
};

/** The tab handed to the marketplace pane: the current screen's, else "normalauto". */
export function marketPaneTab(screen: ScreenId): string {
  return MARKET_PANE_TABS[screen] ?? 'normalauto';
}

export function sectionById(id: SectionId): NavSection {
  return SECTIONS.find((section) => section.id === id)!;
}

/** The section a screen belongs to, or undefined (the help screen). */
export function sectionOf(screen: ScreenId): SectionId | undefined {
  return SECTIONS.find((section) => section.entries.some((entry) => entry.id === screen))?.id;
}

export interface NavState {
  screen: ScreenId;
  section: SectionId;
  lastScreen: Readonly<Record<SectionId, ScreenId>>;
  menuOpen: boolean;
}

export const INITIAL_NAV: NavState = {
  screen: 'inventory',
  section: 'inventory',
  lastScreen: { inventory: 'inventory', kream: 'kream', monitor: 'monitor', tools: 'receipt' },
  menuOpen: false,
};

/**
 * Makes `screen` current and records it as its section's last screen; a screen
 * outside every section leaves the section as it was.
 */
export function go(state: NavState, screen: ScreenId): NavState {
  const section = sectionOf(screen);
  if (section === undefined) return { ...state, screen };
  return { ...state, screen, section, lastScreen: { ...state.lastScreen, [section]: screen } };
}

/**
 * With a collapsible menu and the section already current, opens or closes the menu;
 * otherwise goes to the section's last screen (or its first entry) and closes the menu.
 */
export function selectMajor(state: NavState, section: SectionId, collapsible: boolean): NavState {
  if (collapsible && state.section === section) return { ...state, menuOpen: !state.menuOpen };
  const target = state.lastScreen[section] ?? sectionById(section).entries[0].id;
  return { ...go(state, target), section, menuOpen: false };
}

/**
 * The breadcrumb of the top bar ([section label, screen title]), or null when the title
 * equals the section label, or the section has one visible entry and the screen is not
 * the monitor screen.
 */
export function breadcrumb(state: NavState): readonly [string, string] | null {
  const section = sectionById(state.section);
  const title = SCREEN_TITLES[state.screen];
  if (title === section.label) return null;
  const visible = section.entries.filter((entry) => !entry.hidden).length;
  if (visible === 1 && state.screen !== 'monitor') return null;
  return [section.label, title];
}
