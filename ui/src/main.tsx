import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import './styles/index.css'
import { WindowRouter } from './WindowRouter'

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <WindowRouter />
  </StrictMode>,
)
