// gocheck checks the typed stream against the standard library's
// encoding/gob. It uses the standard library only.
//
//	gocheck decode-samples < stream   one JSON line per QuerySample
//	gocheck decode-data < stream      one JSON line per MetricAgentData
//	gocheck encode-samples > stream   the sample vectors
//	gocheck encode-data > stream      a record of another type, the data
//	                                  vectors, and a wider record
//
// The vectors here are the ones src/link/stream_test.cpp holds; the committed
// fixtures under src/link/testdata are this program's output.
package main

import (
	"encoding/gob"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"math"
	"os"
)

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

type MetricAgentData struct {
	Type  uint8
	Name  string
	Value string
}

// Shares no field with MetricAgentData: a reader skips it.
type Other struct {
	Items []int
	Count map[string]int
	Pair  [2]int
	Inner *Other
}

// MetricAgentData with fields a reader does not know.
type WiderData struct {
	Extra  []string
	Type   uint8
	Grid   [2][2]int
	Name   string
	Nested Other
	Value  string
	Ratio  complex128
}

type sampleOut struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	LatencyBits     uint64
	TextHex         string
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	PlanNil         bool
	FailedRules     []RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	InternalHex     map[string]string
	TextEmptyReason string
}

func samples() []QuerySample {
	return []QuerySample{
		{
			Query: 0xfedcba9876543210, Database: "0", User: "alice", Origin: "10.0.0.1:50000",
			ApplicationName: "app", Host: 12345678901234, Ts: 1700000000, Latency: 0.001234,
			Text: []byte("GET user:?"), Truncated: true, SampleError: "too long", SampleWarnings: 3,
			FailedRules:  []RuleResult{{Id: "r1", Message: "m1"}, {Id: "r2"}},
			ExplainError: &ExplainError{Code: -7, CodeStr: "E7", Message: "boom"},
			ConnectionId: "conn-1", Internal: map[string][]byte{"k": {0, 1, 0xff}}, TextEmptyReason: "none",
		},
		{},
		{Query: 1, Ts: math.MaxUint32, Latency: 1.0, Text: []byte{0, 0xff, '\n'}, ExplainError: &ExplainError{}},
	}
}

func data() []MetricAgentData {
	return []MetricAgentData{
		{Type: 1, Name: "version", Value: "7.2.4"},
		{},
		{Type: 255, Name: "n"},
	}
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "gocheck:", err)
	os.Exit(1)
}

func main() {
	if len(os.Args) != 2 {
		fail(fmt.Errorf("usage: gocheck decode-samples|decode-data|encode-samples|encode-data"))
	}
	out := json.NewEncoder(os.Stdout)
	switch os.Args[1] {
	case "decode-samples":
		dec := gob.NewDecoder(os.Stdin)
		for {
			var s QuerySample
			if err := dec.Decode(&s); err == io.EOF {
				return
			} else if err != nil {
				fail(err)
			}
			o := sampleOut{
				Query: s.Query, Database: s.Database, User: s.User, Origin: s.Origin,
				ApplicationName: s.ApplicationName, Host: s.Host, Ts: s.Ts,
				LatencyBits: math.Float64bits(s.Latency), TextHex: hex.EncodeToString(s.Text),
				Truncated: s.Truncated, SampleError: s.SampleError, SampleWarnings: s.SampleWarnings,
				PlanNil: s.Plan == nil, FailedRules: []RuleResult{}, ExplainError: s.ExplainError,
				ConnectionId: s.ConnectionId, InternalHex: map[string]string{}, TextEmptyReason: s.TextEmptyReason,
			}
			o.FailedRules = append(o.FailedRules, s.FailedRules...)
			for k, v := range s.Internal {
				o.InternalHex[k] = hex.EncodeToString(v)
			}
			if err := out.Encode(o); err != nil {
				fail(err)
			}
		}
	case "decode-data":
		dec := gob.NewDecoder(os.Stdin)
		for {
			var d MetricAgentData
			if err := dec.Decode(&d); err == io.EOF {
				return
			} else if err != nil {
				fail(err)
			}
			if err := out.Encode(d); err != nil {
				fail(err)
			}
		}
	case "encode-samples":
		enc := gob.NewEncoder(os.Stdout)
		for _, s := range samples() {
			if err := enc.Encode(s); err != nil {
				fail(err)
			}
		}
	case "encode-data":
		enc := gob.NewEncoder(os.Stdout)
		inner := &Other{Items: []int{1}}
		if err := enc.Encode(Other{Items: []int{1, -2}, Count: map[string]int{"a": 1}, Pair: [2]int{3, 4}, Inner: inner}); err != nil {
			fail(err)
		}
		for _, d := range data() {
			if err := enc.Encode(d); err != nil {
				fail(err)
			}
		}
		w := WiderData{Extra: []string{"x", ""}, Type: 9, Grid: [2][2]int{{1, 2}, {3, 4}}, Name: "wide",
			Nested: Other{Items: []int{5}}, Value: "v", Ratio: complex(1.5, -2)}
		if err := enc.Encode(w); err != nil {
			fail(err)
		}
	default:
		fail(fmt.Errorf("unknown mode %q", os.Args[1]))
	}
}
