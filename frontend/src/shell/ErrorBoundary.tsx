// Catches a failed render anywhere below the root and replaces the page with a screen
// that offers a reload. Nothing is reported from here.
import { Component, type ReactNode } from 'react';
import { Brand } from '../components/Brand';

export class ErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <main className="startup-error">
        <Brand />
        <h1>화면을 다시 열어 주세요</h1>
        <p>화면 표시 중 문제가 발생했습니다. 저장 결과가 불확실한 요청은 다시 연 뒤 자료 · 복구에서 확인하세요.</p>
        <button type="button" className="button primary" onClick={() => window.location.reload()}>
          화면 다시 열기
        </button>
      </main>
    );
  }
}
