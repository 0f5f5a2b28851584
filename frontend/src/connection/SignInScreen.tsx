// The screens shown before the seller has signed in: the short wait while the first
// status is read, and the two-step sign-in (NIVRA member, then the KREAM account).
import { useCallback, useEffect, useState } from 'react';
import { Brand } from '../components/Brand';
import type { ConnectionAdapter, SavedAccount } from './connectionAdapter';
import type { ConnectionSession, SessionView } from './session';
import { AutoRetryNotice, DisconnectButton, KreamForm, MemberForm, MessageBox, NATIVE_SIGN_IN_ONLY } from './SignInForms';

export function PendingScreen({ reduceMotion }: { reduceMotion: boolean }) {
  return (
    <main className={reduceMotion ? 'signin-page reduce-motion' : 'signin-page'}>
      <div className="signin-card glass" aria-busy="true">
        <Brand />
        <p className="signin-pending" role="status">
          로그인 상태 확인 중
        </p>
      </div>
    </main>
  );
}

/** A field that takes typed text: Escape there is the field's own. */
function typingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target instanceof HTMLTextAreaElement) return true;
  return target instanceof HTMLInputElement && !['checkbox', 'radio', 'button', 'submit', 'reset'].includes(target.type);
}

const prewarmed = new Set<string>();

/**
 * Opens Chrome ahead of the KREAM step, once per workspace for the page's life: after
 * the member is verified, while the session is read, idle and not cancelling, without
 * an automatic re-try planned, Chrome not yet running, and a KREAM account saved.
 */
function usePrewarm(session: ConnectionSession, view: SessionView, saved: SavedAccount | null) {
  const { state } = view;
  const due =
    view.initialized &&
    !view.waiting &&
    !state.busy &&
    !view.disconnectPending &&
    state.phase !== 'cancelling' &&
    state.memberVerified &&
    state.autoRetryAt === undefined &&
    !state.chromeRunning &&
    saved?.saved === true;
  useEffect(() => {
    if (!due || prewarmed.has(view.workspace)) return;
    prewarmed.add(view.workspace);
    void session.act((a) => a.prewarm());
  }, [due, session, view.workspace]);
}

/** Forgets which workspaces had their browser opened ahead (tests start afresh). */
export function forgetPrewarmForTests(): void {
  prewarmed.clear();
}

export interface SignInScreenProps {
  session: ConnectionSession;
  adapter: ConnectionAdapter;
  view: SessionView;
  reduceMotion: boolean;
  /** Opens the browser preview; offered only outside the desktop shell. */
  onOpenPreview?: () => void;
}

export function SignInScreen({ session, adapter, view, reduceMotion, onOpenPreview }: SignInScreenProps) {
  const [typedCount, setTypedCount] = useState(0);
  const [savedReadFailed, setSavedReadFailed] = useState(false);
  const [kreamSaved, setKreamSaved] = useState<SavedAccount | null>(null);
  const onTyping = useCallback(() => setTypedCount((n) => n + 1), []);
  const kreamStep = view.state.memberVerified;
  usePrewarm(session, view, kreamSaved);

  useEffect(() => {
    function onKeyDown(event: KeyboardEvent) {
      if (event.key !== 'Escape' || event.isComposing || event.defaultPrevented) return;
      // Escape while typing belongs to the field (browsers clear a search or close a
      // suggestion list with it); it never throws away a sign-in.
      if (typingTarget(event.target)) return;
      if (view.waiting || view.state.busy || view.state.memberVerified) void session.disconnect();
    }
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [session, view.waiting, view.state.busy, view.state.memberVerified]);

  const formProps = { session, adapter, view, onTyping, onSavedReadFailed: setSavedReadFailed };
  return (
    <main className={reduceMotion ? 'signin-page reduce-motion' : 'signin-page'}>
      <div className="signin-card glass">
        <Brand />
        <ol className="signin-steps" aria-label="로그인 단계">
          <li aria-current={kreamStep ? undefined : 'step'}>
            <span className="step-number">1</span> NIVRA 회원
          </li>
          <li aria-current={kreamStep ? 'step' : undefined}>
            <span className="step-number">2</span> KREAM 계정
          </li>
        </ol>
        <h1>{kreamStep ? 'KREAM 로그인' : 'NIVRA 로그인'}</h1>
        {adapter.available ? null : <p className="notice">{NATIVE_SIGN_IN_ONLY}</p>}
        {!adapter.available && onOpenPreview ? (
          <p className="signin-preview">
            <button type="button" className="button" onClick={onOpenPreview}>
              브라우저 미리보기 열기
            </button>
            <span className="hint">설치한 앱 없이 이 브라우저의 시험 자료로 재고 화면을 둘러봅니다.</span>
          </p>
        ) : null}
        <MessageBox session={session} view={view} savedReadFailed={savedReadFailed} typedCount={typedCount} />
        {kreamStep ? (
          <KreamForm key="kream" {...formProps} onSavedAccount={setKreamSaved} />
        ) : (
          <MemberForm key="member" {...formProps} />
        )}
        <AutoRetryNotice session={session} view={view} saved={kreamSaved} />
        {kreamStep || view.disconnectPending ? (
          <DisconnectButton view={view} onDisconnect={() => void session.disconnect()} />
        ) : null}
      </div>
    </main>
  );
}
