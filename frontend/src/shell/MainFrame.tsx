// The signed-in frame: section rail and menu, top bar, the current screen, the
// account menu, the frame dialogs and the keyboard shortcuts. It is built anew for
// every sign-in, so nothing here outlives one authority generation.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type ComponentType } from 'react';
import { Brand } from '../components/Brand';
import { CollectionPanel } from '../collection/CollectionPanel';
import { SyncPill } from '../collection/SyncPill';
import { CollectionRunnerContext, useFrameCollectionRunner, useStalledSyncWatch } from '../collection/useCollection';
import { Dialog, dialogOpen } from '../components/Dialog';
import { PageHeader } from '../components/PageHeader';
import type { ConnectionAdapter } from '../connection/connectionAdapter';
import { ConnectionPanel } from '../connection/ConnectionPanel';
import { useLogoutGuard } from '../connection/LogoutGuard';
import type { ConnectionSession } from '../connection/session';
import { useAccountTag, useSavedAccountWhile, useSessionView } from '../connection/useConnection';
import { PendingSavesNotice } from '../inventory/PendingSaves';
import { APP_VERSION } from '../lib/format';
import { AccountMenu, type AccountTone } from './AccountMenu';
import { DisplaySettingsDialog } from './DisplaySettingsDialog';
import { HelpDialog } from './HelpDialog';
import { Icon, SCREEN_ICONS, SECTION_ICONS } from './icons';
import {
  breadcrumb,
  go as goTo,
  INITIAL_NAV,
  MARKET_PANE_TABS,
  marketPaneTab,
  sectionById,
  SECTIONS,
  selectMajor,
  SCREEN_TITLES,
  type NavState,
  type ScreenId,
} from './navigation';
import { readPreferences, type Preferences } from './preferences';
import {
  IDLE_MARKET_PANE,
  MARKET_PANE,
  PlaceholderScreen,
  SCREENS,
  type MarketPaneProps,
  type MarketPaneReport,
  type ScreenComponent,
  type ScreenProps,
} from './screens';

/** Widths at and below which the menu collapses, and the rail moves to the bottom. */
export const COLLAPSE_QUERY = '(max-width: 1100px)';
export const BOTTOM_RAIL_QUERY = '(max-width: 760px)';

function useMediaQuery(query: string): boolean {
  const subscribe = useCallback(
    (listener: () => void) => {
      if (typeof window.matchMedia !== 'function') return () => {};
      const list = window.matchMedia(query);
      list.addEventListener('change', listener);
      return () => list.removeEventListener('change', listener);
    },
    [query],
  );
  return useSyncExternalStore(subscribe, () => typeof window.matchMedia === 'function' && window.matchMedia(query).matches);
}

export interface MainFrameProps {
  session: ConnectionSession;
  adapter: ConnectionAdapter;
  workspace: string;
  authorityGeneration: number;
  /** The screens to show; defaults to the registered ones. */
  screens?: Partial<Record<ScreenId, ScreenComponent>>;
  /** True while a KREAM read runs (asks before signing out); the frame's collection runner by default. */
  collectionReading?: () => boolean;
  /** The marketplace pane; defaults to the registered one. */
  marketPane?: ComponentType<MarketPaneProps> | null;
}

const rowCount = new Intl.NumberFormat('ko-KR');

type FrameDialog = 'help' | 'settings' | 'account' | null;

function DataScreen({ openAccount }: { openAccount: () => void }) {
  return (
    <section>
      <PageHeader title="자료 · 복구" />
      <div className="panel glass">
        <div className="panel-row">
          <div>
            <h3>자료 내보내기 · 가져오기</h3>
            <p className="hint">검증값이 포함된 파일을 만들고 적용 전 내용을 확인합니다.</p>
          </div>
          <button type="button" className="button" disabled>
            자료 관리
          </button>
        </div>
        <div className="panel-row">
          <div>
            <h3>연결 상태</h3>
            <p className="hint">회원과 KREAM 계정의 연결 상태를 확인합니다.</p>
          </div>
          <button type="button" className="button" onClick={openAccount}>
            계정 연결 확인
          </button>
        </div>
      </div>
      <section aria-label="원장 파일 · 수동 재고 등록" />
    </section>
  );
}

export function MainFrame({
  session,
  adapter,
  workspace,
  authorityGeneration,
  screens = SCREENS,
  collectionReading,
  marketPane = MARKET_PANE.component,
}: MainFrameProps) {
  const view = useSessionView(session);
  const [nav, setNav] = useState<NavState>(INITIAL_NAV);
  const navNow = useRef(nav);
  navNow.current = nav;
  const [dialog, setDialog] = useState<FrameDialog>(null);
  const [helpFrom, setHelpFrom] = useState<ScreenId | null>(null);
  const [preferences, setPreferences] = useState<Preferences>(readPreferences);
  const [pane, setPane] = useState<MarketPaneReport>(IDLE_MARKET_PANE);
  const [tooltip, setTooltip] = useState<{ label: string; top: number } | null>(null);
  const collapsible = useMediaQuery(COLLAPSE_QUERY);
  const bottomRail = useMediaQuery(BOTTOM_RAIL_QUERY);
  const menuToggle = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const rail = useRef<HTMLDivElement>(null);
  const collection = useFrameCollectionRunner(workspace, authorityGeneration, view.authorized);
  useStalledSyncWatch(collection, view.state);
  const logout = useLogoutGuard(session, collectionReading ?? (() => collection.getSnapshot().mode === 'reading'));
  const member = useSavedAccountWhile(adapter, 'member', view.authorized);
  const accountTag = useAccountTag(adapter, view.authorized);

  const go = useCallback((screen: ScreenId) => setNav((state) => ({ ...goTo(state, screen), menuOpen: false })), []);
  const openHelp = useCallback(() => {
    setHelpFrom(navNow.current.screen);
    setDialog('help');
  }, []);
  const openAccount = useCallback(() => setDialog('account'), []);

  // The document carries "glass-app" while the frame exists.
  useLayoutEffect(() => {
    document.documentElement.classList.add('glass-app');
    return () => document.documentElement.classList.remove('glass-app');
  }, []);

  // The menu closes by itself when the window grows past the collapsing width.
  useEffect(() => {
    if (!collapsible) setNav((state) => (state.menuOpen ? { ...state, menuOpen: false } : state));
  }, [collapsible]);

  // F1 and Ctrl/Cmd+K while no dialog is open; Escape closes the open menu.
  useEffect(() => {
    function onKeyDown(event: KeyboardEvent) {
      if (event.isComposing) return;
      if (event.key === 'Escape') {
        if (!dialogOpen() && navNow.current.menuOpen) {
          setNav((state) => ({ ...state, menuOpen: false }));
          menuToggle.current?.focus();
        }
        return;
      }
      if (dialogOpen()) return;
      if (event.key === 'F1') {
        event.preventDefault();
        setHelpFrom(navNow.current.screen);
        setDialog('help');
      } else if ((event.ctrlKey || event.metaKey) && (event.key === 'k' || event.key === 'K')) {
        event.preventDefault();
        go('inventory');
        requestAnimationFrame(() => document.querySelector<HTMLElement>('[data-inventory-search]')?.focus());
      }
    }
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [go]);

  // A press outside the open menu, its toggle and the section rail closes the menu. The
  // rail's buttons set the menu themselves: closing it on the press would make the
  // click on the current section open it again instead of folding it.
  useEffect(() => {
    if (!nav.menuOpen) return;
    function onPointerDown(event: PointerEvent) {
      const target = event.target as Node;
      if (menu.current?.contains(target) || menuToggle.current?.contains(target) || rail.current?.contains(target)) return;
      setNav((state) => ({ ...state, menuOpen: false }));
    }
    document.addEventListener('pointerdown', onPointerDown);
    return () => document.removeEventListener('pointerdown', onPointerDown);
  }, [nav.menuOpen]);

  // The rail's tooltips go away on blur and resize.
  useEffect(() => {
    const hide = () => setTooltip(null);
    window.addEventListener('blur', hide);
    window.addEventListener('resize', hide);
    return () => {
      window.removeEventListener('blur', hide);
      window.removeEventListener('resize', hide);
    };
  }, []);

  const section = sectionById(nav.section);
  const crumb = breadcrumb(nav);
  const tone: AccountTone = view.authorized ? 'ok' : view.waiting ? 'wait' : 'off';
  const memberName = (view.authorized ? member?.username : null) ?? '회원';
  const screenProps: ScreenProps = {
    workspace,
    authorized: view.authorized,
    authorityGeneration,
    preferences,
    accountTag,
    go,
    openHelp,
    openAccount,
  };
  const Screen = screens[nav.screen];
  const MarketPane = marketPane;
  const onPaneScreen = nav.screen in MARKET_PANE_TABS;
  // The pane lives while one of its screens is current or its background work needs it.
  const paneAlive = MarketPane !== null && (onPaneScreen || pane.autoBid.running || pane.keepAlive);
  useEffect(() => {
    if (!paneAlive) setPane(IDLE_MARKET_PANE);
  }, [paneAlive]);
  // All marketplace tabs but the receipt share one stage key, so moving between them
  // does not replay the entrance.
  const stageKey = ['kream', 'kreamAuto', 'storageAuto', 'storagePrice'].includes(nav.screen) ? 'kream' : nav.screen;

  const frameClass = ['app-shell', 'glass-shell', nav.menuOpen ? 'nav-open' : '', preferences.reduceMotion ? 'reduce-motion' : '']
    .filter(Boolean)
    .join(' ');

  const frame = (
    <div className={frameClass} data-density={preferences.density}>
      <div className="scene" aria-hidden="true" />
      <nav className="app-nav" aria-label="작업 탐색">
        <div className="rail glass" role="group" aria-label="대메뉴" ref={rail}>
          <a
            className="rail-logo"
            href="#"
            aria-label="NIVRA 재고 관리"
            onClick={(event) => {
              event.preventDefault();
              go('inventory');
            }}
          >
            <Brand compact />
          </a>
          {SECTIONS.map((item) => (
            <button
              key={item.id}
              type="button"
              className="rail-button"
              aria-current={item.id === nav.section ? 'true' : undefined}
              onClick={() => setNav((state) => selectMajor(state, item.id, collapsible))}
              onMouseEnter={(event) => !bottomRail && setTooltip({ label: item.label, top: event.currentTarget.offsetTop })}
              onMouseLeave={() => setTooltip(null)}
              onFocus={(event) => !bottomRail && setTooltip({ label: item.label, top: event.currentTarget.offsetTop })}
              onBlur={() => setTooltip(null)}
            >
              <Icon name={SECTION_ICONS[item.id]} />
              <span className="rail-label">{item.label}</span>
            </button>
          ))}
          {tooltip && !bottomRail ? (
            <span className="rail-tooltip" role="tooltip" style={{ top: tooltip.top }}>
              {tooltip.label}
            </span>
          ) : null}
        </div>
        <div className="section-menu glass" role="group" aria-label="중메뉴" ref={menu} hidden={collapsible && !nav.menuOpen}>
          <div className="section-menu-head">
            <h2>{section.label}</h2>
            {collapsible ? (
              <button type="button" className="icon-button" aria-label="메뉴 닫기" onClick={() => setNav((state) => ({ ...state, menuOpen: false }))}>
                <Icon name="close" />
              </button>
            ) : null}
          </div>
          <ul className="entries">
            {section.entries
              .filter((entry) => !entry.hidden)
              .map((entry) => (
                <li key={entry.id}>
                  <button
                    type="button"
                    className="entry"
                    aria-current={entry.id === nav.screen ? 'page' : undefined}
                    onClick={() => go(entry.id)}
                  >
                    <Icon name={SCREEN_ICONS[entry.id]} />
                    <span>{entry.label}</span>
                  </button>
                </li>
              ))}
          </ul>
          <div className="menu-footer">
            <a
              href="#"
              className="help-link"
              aria-current={nav.screen === 'support' ? 'page' : undefined}
              onClick={(event) => {
                event.preventDefault();
                go('support');
              }}
            >
              <Icon name="help" />
              도움말
            </a>
            <AccountMenu
              memberName={memberName}
              tone={tone}
              onSavedAccounts={openAccount}
              onSettings={() => setDialog('settings')}
              onLogout={logout.request}
            />
            <span className="version">{`v${APP_VERSION}`}</span>
          </div>
        </div>
      </nav>
      <div className="board">
        <header className="top-bar">
          {collapsible ? (
            <button
              ref={menuToggle}
              type="button"
              className="icon-button"
              aria-label="작업 메뉴"
              aria-expanded={nav.menuOpen}
              onClick={() => setNav((state) => ({ ...state, menuOpen: !state.menuOpen }))}
            >
              <Icon name="menu" />
            </button>
          ) : null}
          {crumb ? (
            <p className="breadcrumb">
              <span>{crumb[0]}</span>
              <span aria-hidden="true">›</span>
              <span>{crumb[1]}</span>
            </p>
          ) : null}
          <div className="sync-slot">
            {pane.autoBid.running && nav.screen !== 'kreamAuto' ? (
              <button type="button" className="button" onClick={() => go('kreamAuto')}>
                {`자동입찰 ${rowCount.format(pane.autoBid.rows)}행 진행 중`}
              </button>
            ) : null}
            <SyncPill runner={collection} />
          </div>
          <div className="top-actions">
            <button type="button" className="icon-button" aria-label="화면 설정" onClick={() => setDialog('settings')}>
              <Icon name="settings" />
            </button>
            <button
              type="button"
              className="icon-button"
              aria-label="도움말"
              title="도움말 (F1)"
              onClick={() => {
                setHelpFrom(nav.screen);
                setDialog('help');
              }}
            >
              <Icon name="help" />
            </button>
          </div>
        </header>
        <main className={nav.screen === 'inventory' ? 'main-area fit' : 'main-area'}>
          {pane.pendingBid !== null && !onPaneScreen ? (
            <div className="banner" role="status">
              <p>결과를 확인하지 못한 입찰 요청이 있습니다.</p>
              <button type="button" className="button" onClick={() => go(pane.pendingBid === 'storage' ? 'storagePrice' : 'kream')}>
                {pane.pendingBid === 'storage' ? '보관 입찰 가격 변경에서 확인' : '일반판매 입찰에서 확인'}
              </button>
            </div>
          ) : null}
          {nav.screen === 'inventory' ? null : (
            // The inventory screen shows its own banner of saves to confirm; the others get this one.
            <PendingSavesNotice workspace={workspace} generation={authorityGeneration} onOpenRecovery={() => go('data')} />
          )}
          {paneAlive && MarketPane ? (
            <div className="stage market-pane" hidden={!onPaneScreen}>
              <MarketPane {...screenProps} tab={marketPaneTab(nav.screen)} visible={onPaneScreen} report={setPane} />
            </div>
          ) : null}
          <div className="stage" key={stageKey} hidden={paneAlive && onPaneScreen}>
            {paneAlive && onPaneScreen ? null : Screen ? (
              <Screen {...screenProps} />
            ) : nav.screen === 'data' ? (
              <DataScreen openAccount={openAccount} />
            ) : (
              <PlaceholderScreen title={SCREEN_TITLES[nav.screen]} />
            )}
          </div>
        </main>
      </div>
      {dialog === 'help' ? <HelpDialog screen={helpFrom} onClose={() => setDialog(null)} /> : null}
      {dialog === 'settings' ? (
        <DisplaySettingsDialog preferences={preferences} onSaved={setPreferences} onClose={() => setDialog(null)} />
      ) : null}
      {dialog === 'account' ? (
        <Dialog
          title="계정 · KREAM 연결"
          description="회원과 KREAM 계정의 연결 상태, 저장 계정, 자료 읽기 상태를 확인합니다."
          onClose={() => setDialog(null)}
          wide
        >
          <ConnectionPanel session={session} adapter={adapter} onLogout={logout.request} />
          <CollectionPanel runner={collection} />
        </Dialog>
      ) : null}
      {logout.dialog}
    </div>
  );
  // Screens find the frame's collection runner (completion signal, first-read card) here.
  return <CollectionRunnerContext.Provider value={collection}>{frame}</CollectionRunnerContext.Provider>;
}
