import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { installPageFailureReporting } from './bridge/supportGateway';
import './styles.css';

// Failures nobody caught are reported from the moment the page loads.
installPageFailureReporting();

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
