import { describe, expect, it } from 'vitest';
import { breadcrumb, go, INITIAL_NAV, marketPaneTab, selectMajor, type NavState } from './navigation';

describe('navigation', () => {
  it('opens a section on its last screen, receipt the first time for tools', () => {
    let nav = selectMajor(INITIAL_NAV, 'tools', false);
    expect(nav).toMatchObject({ section: 'tools', screen: 'receipt' });
    nav = go(nav, 'data');
    nav = selectMajor(nav, 'inventory', false);
    expect(nav).toMatchObject({ section: 'inventory', screen: 'inventory' });
    nav = selectMajor(nav, 'tools', false);
    expect(nav.screen).toBe('data');
  });

  it('toggles the menu when the current section is chosen and the menu collapses', () => {
    const open = selectMajor(INITIAL_NAV, 'inventory', true);
    expect(open).toMatchObject({ menuOpen: true, screen: 'inventory' });
    expect(selectMajor(open, 'inventory', true).menuOpen).toBe(false);
    // Another section navigates and closes the menu.
    expect(selectMajor(open, 'kream', true)).toMatchObject({ menuOpen: false, screen: 'kream' });
    // Without a collapsible menu the current section simply goes to its last screen.
    expect(selectMajor(go(INITIAL_NAV, 'overview'), 'inventory', false)).toMatchObject({ screen: 'overview', menuOpen: false });
  });

  it('keeps the section for the help screen and records hidden screens', () => {
    const help = go(INITIAL_NAV, 'support');
    expect(help).toMatchObject({ screen: 'support', section: 'inventory' });
    const price = go(help, 'storagePrice');
    expect(price).toMatchObject({ section: 'kream', lastScreen: expect.objectContaining({ kream: 'storagePrice' }) });
  });

  it.each<[string, Partial<NavState>, readonly [string, string] | null]>([
    ['inventory', { screen: 'inventory', section: 'inventory' }, ['INVENTORY', '재고 관리']],
    ['monitor (title equals the section label)', { screen: 'monitor', section: 'monitor' }, null],
    ['help from the monitor section', { screen: 'support', section: 'monitor' }, null],
    ['receipt', { screen: 'receipt', section: 'tools' }, ['도구', '현금영수증']],
  ])('breadcrumb of %s', (_label, state, expected) => {
    expect(breadcrumb({ ...INITIAL_NAV, ...state })).toEqual(expected);
  });

  it.each([
    ['kream', 'normal'],
    ['kreamAuto', 'normalauto'],
    ['storageAuto', 'storageauto'],
    ['storagePrice', 'storage'],
    ['receipt', 'receipt'],
    ['inventory', 'normalauto'],
  ] as const)('the marketplace pane tab of %s is %s', (screen, tab) => {
    expect(marketPaneTab(screen)).toBe(tab);
  });
});
