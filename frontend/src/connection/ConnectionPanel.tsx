// The connection part of the account dialog: the member and the KREAM account, each
// either verified (with its saved name) or its sign-in form, and the disconnect button.
import { useCallback, useState } from 'react';
import type { ConnectionAdapter } from './connectionAdapter';
import { relativeTime } from './relativeTime';
import type { ConnectionSession } from './session';
import { DisconnectButton, KreamForm, MemberForm, MessageBox, NATIVE_SIGN_IN_ONLY } from './SignInForms';
import { useSavedAccountWhile, useSessionView } from './useConnection';

export interface ConnectionPanelProps {
  session: ConnectionSession;
  adapter: ConnectionAdapter;
  /** Runs the logout guard. */
  onLogout: () => void;
}

export function ConnectionPanel({ session, adapter, onLogout }: ConnectionPanelProps) {
  const view = useSessionView(session);
  const { state } = view;
  const [typedCount, setTypedCount] = useState(0);
  const [savedReadFailed, setSavedReadFailed] = useState(false);
  const onTyping = useCallback(() => setTypedCount((n) => n + 1), []);
  const member = useSavedAccountWhile(adapter, 'member', state.memberVerified);
  const kream = useSavedAccountWhile(adapter, 'kream', state.accountVerified);
  const formProps = { session, adapter, view, onTyping, onSavedReadFailed: setSavedReadFailed };

  const badge = state.accountVerified ? '계정 신원 확인됨' : view.waiting || state.busy ? '연결 처리 중' : '연결 전';

  return (
    <section className="connection-panel" aria-label="계정 연결">
      <header className="panel-head">
        <h3>계정 연결</h3>
        <span className="badge">{badge}</span>
      </header>
      {adapter.available ? null : <p className="notice">{NATIVE_SIGN_IN_ONLY}</p>}
      <MessageBox session={session} view={view} savedReadFailed={savedReadFailed} typedCount={typedCount} />

      <section className="panel-section" aria-label="NIVRA 회원 연결">
        <h4>
          NIVRA 회원 연결
          {state.memberVerified ? <span className="badge ok">회원 확인</span> : null}
        </h4>
        {state.memberVerified ? (
          <dl className="facts">
            <dt>NIVRA 아이디</dt>
            <dd>{member?.username ?? '연결됨'}</dd>
          </dl>
        ) : (
          <MemberForm {...formProps} />
        )}
      </section>

      <section className="panel-section" aria-label="KREAM 계정 연결">
        <h4>
          KREAM 계정 연결
          {state.accountVerified ? <span className="badge ok">최근 신원 확인</span> : null}
        </h4>
        {state.accountVerified ? (
          <>
            <dl className="facts">
              <dt>KREAM 계정</dt>
              <dd>{kream?.username ?? '연결됨 (이 기기에 저장 안 함)'}</dd>
            </dl>
            {state.checkedAt !== null ? <p className="hint">{`최근 확인: ${relativeTime(state.checkedAt, Date.now())}`}</p> : null}
            <button type="button" className="button" onClick={onLogout}>
              로그아웃
            </button>
          </>
        ) : state.memberVerified ? (
          <KreamForm {...formProps} />
        ) : null}
        <DisconnectButton view={view} onDisconnect={onLogout} />
      </section>
    </section>
  );
}
