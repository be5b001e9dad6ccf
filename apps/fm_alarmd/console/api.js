// fm_alarmd's HTTP API as the console uses it: JSON reads, actions carrying the operator's
// token, and the change stream resumed after a lost connection.

// The operator's token lives in this module only: never in storage, a cookie or a URL, so no
// other page (nor this one after a reload) can read it.
let token = null;

export class ApiError extends Error {
  // status 0: fm_alarmd could not be reached; `reason` is the API's own text.
  constructor(status, reason, parameter) {
    super(reason);
    this.status = status;
    this.parameter = parameter || null;
  }
}

async function call(method, path, bearer) {
  const headers = { Accept: 'application/json' };
  if (bearer) headers.Authorization = 'Bearer ' + bearer;
  let res;
  try {
    res = await fetch(path, { method, headers, cache: 'no-store', credentials: 'omit', redirect: 'error' });
  } catch (e) {
    throw new ApiError(0, 'fm_alarmd cannot be reached');
  }
  let body = null;
  try {
    body = await res.json();
  } catch (e) {
    body = null;
  }
  if (!res.ok) {
    const reason = body && typeof body.error === 'string' ? body.error : 'HTTP ' + res.status;
    throw new ApiError(res.status, reason, body && body.parameter);
  }
  return body;
}

export function getJson(path) {
  return call('GET', path, null);
}

// Who `candidate` names, as fm_alarmd judges it for this client; kept as the token once admitted.
export async function signIn(candidate) {
  const session = await call('GET', '/api/v1/session', candidate);
  token = candidate;
  return session;
}

export function signOut() {
  token = null;
}

export function signedIn() {
  return token !== null;
}

// POST /api/v1/alarms/{id}/{verb}: the alarm as it is after the action, and the change's number.
export function act(id, verb) {
  if (token === null) return Promise.reject(new ApiError(401, 'not signed in'));
  return call('POST', '/api/v1/alarms/' + encodeURIComponent(id) + '/' + verb, token);
}

const KINDS = ['raise', 'repeat', 'clear', 'ack', 'unack', 'event'];

// The change stream (/api/v1/events). A dropped connection is taken up again by the browser
// with Last-Event-ID; one the browser gave up on (an error answer, say) is opened again here
// after the last change seen. Each change reaches onChange(data) once, in order.
export class ChangeStream {
  constructor({ onChange, onReset, onState }) {
    this.onChange = onChange;
    this.onReset = onReset;
    this.onState = onState;
    this.last = 0;
    this.source = null;
    this.retryMs = 1000;
    this.timer = null;
  }

  start(after) {
    this.last = after;
    this.open();
  }

  open() {
    this.timer = null;
    const source = new EventSource('/api/v1/events?after=' + this.last);
    this.source = source;
    const take = (e) => {
      const seq = Number(e.lastEventId);
      if (!(seq > this.last)) return;
      this.last = seq;
      let data;
      try {
        data = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      this.onChange(data);
    };
    for (const kind of KINDS) source.addEventListener(kind, take);
    source.addEventListener('reset', () => this.onReset());
    source.onopen = () => {
      this.retryMs = 1000;
      this.onState('live', this.last);
    };
    source.onerror = () => {
      if (source !== this.source) return;
      this.onState('lost', this.last);
      if (source.readyState === EventSource.CLOSED) {
        source.close();
        this.timer = setTimeout(() => this.open(), this.retryMs);
        this.retryMs = Math.min(this.retryMs * 2, 10000);
      }
    };
  }
}
