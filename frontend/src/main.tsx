import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { ErrorBoundary } from './shell/ErrorBoundary';
import { installKeyboardMode } from './shell/keyboardMode';
import { installPageFailureReporting } from './bridge/supportGateway';
import { corePreflightCheckRequested } from './preflight/checkFlag';
import { gateFlag } from './selfcheck/flags';
import './styles.css';

// Failures nobody caught are reported from the moment the page loads.
installPageFailureReporting();
installKeyboardMode();

// A gate self-check run shows no application: the native side injected the list of
// commands to probe, and the check page (its own script asset) runs once.
const gate = gateFlag();
const preflightRoot = corePreflightCheckRequested() ? document.getElementById('root') : null;
if (preflightRoot) {
  // A store-preflight run shows only the preflight panel, checked against the fixture
  // copies the native side serves (its own script asset, run once).
  void import('./preflight/preflightCheck').then(({ startPreflightCheck }) => startPreflightCheck(preflightRoot));
} else if (gate) {
  void import('./selfcheck/gateRun').then(({ startGateRun }) => startGateRun(gate));
} else {
  // The plain web view self-check run reloads the page with this parameter: the check
  // (its own script asset) runs beside the application.
  if (new URLSearchParams(location.search).has('nativeSelfcheck')) {
    void import('./selfcheck/nativeSelfcheck').then(({ startNativeSelfcheck }) => startNativeSelfcheck());
  }
  const root = document.getElementById('root');
  if (root) {
    createRoot(root).render(
      <StrictMode>
        <ErrorBoundary>
          <App />
        </ErrorBoundary>
      </StrictMode>,
    );
  }
}
