// The sign-in forms shared by the sign-in screen and the account dialog: the member
// form, the KREAM form with its browser re-check, the message box and the automatic
// re-try notice.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import type { ConnectionAdapter, SavedAccount } from './connectionAdapter';
import { connectionMessage } from './connectionMessages';
import type { ConnectionSession, SessionView } from './session';
import { browserSignInWaiting, useSavedAccountForForm } from './useConnection';

export const USERNAME_MAX = 256;
export const PASSWORD_MAX = 4096;
export const RECHECK_WINDOW_MS = 120_000;
export const RECHECK_DELAY_MS = 3000;
export const NATIVE_SIGN_IN_ONLY = 'NIVRA 앱에서 로그인해 주세요.';
const SAVED_PASSWORD = '저장된 비밀번호';
const RECHECKING =
  'KREAM 로그인을 다시 확인하는 중입니다. 열린 창에 인증 요청이 보이면 완료해 주세요.';

const MEMBER_INVALID_CODES: ReadonlySet<string> = new Set(['MEMBER_INVALID_INPUT', 'MEMBER_AUTH_REJECTED']);
const KREAM_INVALID_CODES: ReadonlySet<string> = new Set(['CHROME_LOGIN_INPUT_INVALID']);

export interface FormProps {
  session: ConnectionSession;
  adapter: ConnectionAdapter;
  view: SessionView;
  /** Told when the user types, so a dismissed message may come back. */
  onTyping?: () => void;
  /** Told when the saved-account read fails or succeeds (for the message box). */
  onSavedReadFailed?: (failed: boolean) => void;
}

// Fills a name field from the saved account until the user types in it.
function useSavedFill(saved: SavedAccount | null, setName: (name: string) => void) {
  const touched = useRef(false);
  useEffect(() => {
    if (!touched.current && saved?.saved && saved.username !== null) setName(saved.username);
  }, [saved, setName]);
  return () => {
    touched.current = true;
  };
}

// Focuses the name field when the form appears and after a failed action (only one
// step's form is shown at a time, so the failure is this form's), and says whether it
// is marked invalid.
function useFailureFocus(view: SessionView, invalidCodes: ReadonlySet<string>) {
  const field = useRef<HTMLInputElement>(null);
  const code = view.lastActionCode;
  // The step's first field takes the keyboard when the form appears.
  useEffect(() => {
    if (document.activeElement === null || document.activeElement === document.body) field.current?.focus();
  }, []);
  useEffect(() => {
    if (code !== null && code !== 'CHROME_LOGIN_REQUIRED') field.current?.focus();
  }, [code]);
  return { field, invalid: code !== null && invalidCodes.has(code) };
}

function SaveBox({ checked, onChange, disabled }: { checked: boolean; onChange: (value: boolean) => void; disabled: boolean }) {
  return (
    <label className="check">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(event) => onChange(event.target.checked)} />
      <span>이 기기에서 계정 저장</span>
    </label>
  );
}

export function MemberForm({ session, adapter, view, onTyping, onSavedReadFailed }: FormProps) {
  const [name, setName] = useState('');
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(false);
  const savedRead = useSavedAccountForForm(adapter, view, 'member');
  const saved = savedRead.account;
  const touch = useSavedFill(saved, setName);
  const { field, invalid } = useFailureFocus(view, MEMBER_INVALID_CODES);
  useEffect(() => {
    if (saved?.saved) setRemember(true);
  }, [saved]);
  useEffect(() => onSavedReadFailed?.(savedRead.failed), [savedRead.failed, onSavedReadFailed]);

  const disabled = !adapter.available || view.waiting;
  const savedOffered = saved?.saved === true;
  const hint =
    disabled ? null
    : name.trim() === '' ? 'NIVRA 아이디를 입력하면 로그인할 수 있습니다.'
    : password === '' && !savedOffered ? '비밀번호를 입력하면 로그인할 수 있습니다.'
    : null;

  function submit(event: FormEvent) {
    event.preventDefault();
    if (disabled || hint !== null) return;
    const useSaved = savedOffered && password === '';
    const sentPassword = password;
    setPassword('');
    void session.act((a) => a.login(name.trim(), sentPassword, { remember, useSaved }));
  }

  const typed = () => {
    touch();
    onTyping?.();
  };
  return (
    <form className="signin-form" onSubmit={submit} noValidate>
      <label className="field">
        <span>NIVRA 아이디</span>
        <input
          ref={field}
          type="text"
          autoComplete="username"
          maxLength={USERNAME_MAX}
          value={name}
          disabled={disabled}
          aria-invalid={invalid || undefined}
          onChange={(event) => {
            typed();
            setName(event.target.value);
          }}
        />
      </label>
      <label className="field">
        <span>비밀번호</span>
        <input
          type="password"
          autoComplete="current-password"
          maxLength={PASSWORD_MAX}
          value={password}
          placeholder={savedOffered ? SAVED_PASSWORD : undefined}
          disabled={disabled}
          onChange={(event) => {
            typed();
            setPassword(event.target.value);
          }}
        />
      </label>
      <SaveBox checked={remember} onChange={setRemember} disabled={disabled || saved?.supported === false} />
      {hint ? <p className="hint">{hint}</p> : null}
      <button type="submit" className="button primary" disabled={disabled}>
        로그인
      </button>
    </form>
  );
}

export interface KreamFormProps extends FormProps {
  /** The saved KREAM account as the form last read it, for the re-try notice. */
  onSavedAccount?: (account: SavedAccount | null) => void;
}

export function KreamForm({ session, adapter, view, onTyping, onSavedReadFailed, onSavedAccount }: KreamFormProps) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(false);
  const [running, setRunning] = useState<'kream' | 'naver' | null>(null);
  const [recheckUntil, setRecheckUntil] = useState(0);
  const savedRead = useSavedAccountForForm(adapter, view, 'kream');
  const saved = savedRead.account;
  const touch = useSavedFill(saved, setEmail);
  const { field, invalid } = useFailureFocus(view, KREAM_INVALID_CODES);
  useEffect(() => {
    if (saved?.saved) setRemember(true);
  }, [saved]);
  useEffect(() => onSavedAccount?.(saved), [saved, onSavedAccount]);
  useEffect(() => onSavedReadFailed?.(savedRead.failed), [savedRead.failed, onSavedReadFailed]);
  useEffect(() => {
    if (!view.waiting) setRunning(null);
  }, [view.waiting]);

  const { state } = view;
  const waitingInBrowser = browserSignInWaiting(view);
  const disabled = !adapter.available || view.waiting;
  const fieldsDisabled = disabled || waitingInBrowser;
  const savedOffered = saved?.saved === true;

  // Inside the re-check window a browser sign-in that still needs the user is
  // verified again 3 s after each such state.
  const errorCode = view.error?.code ?? null;
  const recheckDue =
    state.memberVerified &&
    state.chromeRunning &&
    state.phase === 'loginRequired' &&
    !view.waiting &&
    (errorCode === null || errorCode === 'CHROME_LOGIN_REQUIRED') &&
    (state.errorCode === null || state.errorCode === 'CHROME_LOGIN_REQUIRED');
  const recheckKey = recheckDue ? `${state.generation}:${state.authorityGeneration}:${view.lastActionCode}` : null;
  useEffect(() => {
    if (recheckKey === null) return;
    const left = recheckUntil - Date.now();
    if (left <= 0) return;
    const timer = setTimeout(() => {
      if (Date.now() <= recheckUntil) void session.act((a) => a.verify());
    }, Math.min(RECHECK_DELAY_MS, left));
    return () => clearTimeout(timer);
  }, [recheckKey, recheckUntil, session]);

  const hint =
    disabled || waitingInBrowser ? null
    : email.trim() === '' ? 'KREAM 이메일을 입력하면 로그인할 수 있습니다.'
    : password === '' && !savedOffered ? 'KREAM 비밀번호를 입력하면 로그인할 수 있습니다.'
    : null;

  function submit(event: FormEvent) {
    event.preventDefault();
    if (disabled) return;
    if (waitingInBrowser) {
      setRunning('kream');
      setRecheckUntil(Date.now() + RECHECK_WINDOW_MS);
      void session.act((a) => a.verify());
      return;
    }
    if (hint !== null) return;
    const useSaved = savedOffered && password === '';
    const sentPassword = password;
    setPassword('');
    setRunning('kream');
    setRecheckUntil(Date.now() + RECHECK_WINDOW_MS);
    void session.act((a) => a.kreamLogin(email.trim(), sentPassword, { remember, useSaved }));
  }

  function naver() {
    if (disabled) return;
    setEmail('');
    setPassword('');
    setRunning('naver');
    setRecheckUntil(Date.now() + RECHECK_WINDOW_MS);
    void session.act((a) => a.openNaver());
  }

  const typed = () => {
    touch();
    onTyping?.();
  };
  return (
    <form className="signin-form" onSubmit={submit} noValidate>
      <label className="field">
        <span>KREAM 이메일</span>
        <input
          ref={field}
          type="email"
          autoComplete="username"
          maxLength={USERNAME_MAX}
          value={email}
          disabled={fieldsDisabled}
          aria-invalid={invalid || undefined}
          onChange={(event) => {
            typed();
            setEmail(event.target.value);
          }}
        />
      </label>
      <label className="field">
        <span>KREAM 비밀번호</span>
        <input
          type="password"
          autoComplete="current-password"
          maxLength={PASSWORD_MAX}
          value={password}
          placeholder={savedOffered ? SAVED_PASSWORD : undefined}
          disabled={fieldsDisabled}
          onChange={(event) => {
            typed();
            setPassword(event.target.value);
          }}
        />
      </label>
      <SaveBox checked={remember} onChange={setRemember} disabled={fieldsDisabled || saved?.supported === false} />
      {hint ? <p className="hint">{hint}</p> : null}
      {state.phase === 'loginRequired' && waitingInBrowser ? <p className="notice" role="status">{RECHECKING}</p> : null}
      <div className="form-actions">
        <button type="submit" className="button primary" disabled={disabled}>
          {running === 'kream' ? '확인 중…' : 'KREAM 로그인'}
        </button>
        <button type="button" className="button" disabled={disabled} onClick={naver}>
          {running === 'naver' ? '확인 중…' : '네이버로 로그인'}
        </button>
      </div>
    </form>
  );
}

/** The cancel of a sign-in under way: it ends the connection and goes back to the member step. */
export function DisconnectButton({ view, onDisconnect }: { view: SessionView; onDisconnect: () => void }) {
  const { state } = view;
  const cancelling = state.phase === 'cancelling' || view.disconnectPending;
  const label = cancelling ? '연결 중단 처리 중' : view.error ? '연결 해제 다시 시도' : '연결 해제 · 작업 중단';
  const enabled = view.waiting || state.memberVerified || state.chromeRunning;
  return (
    <>
      {cancelling ? <p className="notice" role="status">연결을 해제하고 있습니다.</p> : null}
      <button type="button" className="text-button danger" disabled={!enabled || cancelling} onClick={onDisconnect}>
        {label}
      </button>
    </>
  );
}

/**
 * "곧" at or after the time, "1분 안" under a minute, else the minutes rounded up
 * and "분 뒤".
 */
export function autoRetryWhen(autoRetryAtSeconds: number, nowMs: number): string {
  const leftMs = autoRetryAtSeconds * 1000 - nowMs;
  if (leftMs <= 0) return '곧';
  if (leftMs < 60_000) return '1분 안';
  return `${Math.ceil(leftMs / 60_000)}분 뒤`;
}

export function AutoRetryNotice({ session, view, saved }: { session: ConnectionSession; view: SessionView; saved: SavedAccount | null }) {
  const { state } = view;
  const shown = state.autoRetryAt !== undefined && state.memberVerified && !state.accountVerified;
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!shown) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [shown]);
  if (!shown || state.autoRetryAt === undefined) return null;
  const cancelling = state.phase === 'cancelling' || view.disconnectPending;
  const enabled = saved?.saved === true && saved.username !== null && !view.waiting && !state.busy && !cancelling;
  return (
    <div className="auto-retry" role="status">
      <p>{`KREAM 연결을 자동으로 다시 시도하는 중 · ${autoRetryWhen(state.autoRetryAt, now)}`}</p>
      <p className="hint">VPN을 켜 두셨다면 꺼 주세요. 끄면 자동으로 다시 연결합니다.</p>
      <button
        type="button"
        className="button"
        disabled={!enabled}
        onClick={() => {
          const name = saved?.username;
          if (name) void session.act((a) => a.kreamLogin(name, '', { remember: true, useSaved: true }));
        }}
      >
        지금 다시 시도
      </button>
    </div>
  );
}

/**
 * The one message of the panel: the session's, else the status error's (except
 * CHROME_LOGIN_REQUIRED), else the saved-account failure. Dismissed, it stays hidden
 * until the workspace, the generation or the text changes, or `typedCount` grows.
 */
export function MessageBox({
  session,
  view,
  savedReadFailed,
  typedCount,
}: {
  session: ConnectionSession;
  view: SessionView;
  savedReadFailed: boolean;
  typedCount: number;
}) {
  const [dismissed, setDismissed] = useState<string | null>(null);
  const statusCode = view.state.errorCode;
  const text =
    view.error?.message ??
    (statusCode !== null && statusCode !== 'CHROME_LOGIN_REQUIRED' ? connectionMessage(statusCode) : null) ??
    (savedReadFailed ? connectionMessage('ACCOUNT_STORAGE') : null);
  const key = `${view.workspace}|${view.state.generation}|${text}|${typedCount}`;
  if (text === null || dismissed === key) return null;
  return (
    <div className="message-box" role="alert">
      <p>{text}</p>
      <div className="message-actions">
        {view.error?.retryable ? (
          <button type="button" className="button" disabled={view.waiting} onClick={() => void session.refresh()}>
            연결 상태 다시 확인
          </button>
        ) : null}
        <button type="button" className="text-button" onClick={() => setDismissed(key)}>
          알림 닫기
        </button>
      </div>
    </div>
  );
}
